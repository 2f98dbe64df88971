// JSON forms of the release documents, and the strict decoder for signed
// documents. Brings in Boost.JSON: include only where documents are read or
// written.
#pragma once

#include <functional>
#include <string_view>

#include "core/json.h"
#include "protocol/documents.h"

namespace vx::protocol {

// Keys a document does not define are refused (signed documents, the
// layout) or ignored (readers that look at a few keys only).
enum class UnknownKeys { reject, ignore };

// Decoder errors read as core/json.h describes ("json: unknown field ...").
Result<Metadata> decodeMetadata(const json::Value& value, UnknownKeys unknown = UnknownKeys::reject);
Result<Release> decodeRelease(const json::Value& value, UnknownKeys unknown = UnknownKeys::reject);
Result<OfflineManifest> decodeOfflineManifest(const json::Value& value, UnknownKeys unknown = UnknownKeys::reject);
Result<ReleaseLayout> decodeReleaseLayout(const json::Value& value, UnknownKeys unknown = UnknownKeys::reject);
Result<Components> decodeComponents(const json::Value& value, UnknownKeys unknown = UnknownKeys::reject);

// Keys in document order; optional keys left out when empty; maps in byte
// order of their keys.
json::Value toJson(const Metadata& metadata);
json::Value toJson(const Release& release);
json::Value toJson(const OfflineManifest& manifest);
json::Value toJson(const ReleaseLayout& layout);
json::Value toJson(const Components& components);

// Decodes `data`, which must hold exactly one JSON value (white space may
// follow it), with `decode`. A syntax or decoding error of the first value
// gives "decode LABEL: <cause>"; a second value "LABEL contains multiple JSON
// values"; other trailing data "decode LABEL: <cause>".
Error decodeStrictJSON(std::string_view data, std::string_view label,
                       const std::function<Error(const json::Value&)>& decode);

}  // namespace vx::protocol
