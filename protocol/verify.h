// Verification of release documents: the release public key, detached
// signatures, signed metadata and offline manifests, and an unpacked
// release against its signed metadata.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/documents.h"
#include "release/ed25519.h"

namespace vx::protocol {

using release::PublicKey;

// The Ed25519 key of a PEM public key file. Errors: "read release public
// key: ...", "release public key is not PEM", "parse release public key:
// ...", "release public key must be Ed25519".
Result<PublicKey> readPublicKey(const std::string& path);

// Checks a signature file's content over `data`. Errors: "decode signature:
// ...", "signature is invalid".
Error verifySignature(std::string_view data, std::string_view signature, const PublicKey& key);

// Verifies the signature over the raw bytes before anything is parsed, then
// decodes them strictly and checks the document's contract for this product
// and channel. A release that needs a newer updater protocol fails with the
// code SYSTEM_UPDATE_LAYOUT_UNSUPPORTED; other failures carry no code.
Result<Metadata> verifyMetadata(std::string_view data, std::string_view signature, const PublicKey& key,
                                std::string_view product, std::string_view channel);

// Same for an offline manifest: every listed path must stay inside the bundle.
Result<OfflineManifest> verifyOfflineManifest(std::string_view data, std::string_view signature, const PublicKey& key,
                                              std::string_view product);

// Checks that `releaseDir`/release.json repeats the signed metadata.
Error validateRelease(const std::string& releaseDir, const Metadata& metadata);

}  // namespace vx::protocol
