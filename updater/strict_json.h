// Reading JSON documents one value at a time, the way our files and request
// bodies are read: the first value decides; only the strict reader looks at
// what follows it.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vx::updater {

// The first JSON value of `data`; anything after it is left unread.
Result<json::Value> parseFirstValue(std::string_view data);

// Decodes exactly one JSON object through `decode`, refusing unknown keys at
// every level, and then requires the end of input. Failures read
// "decode <label>: <cause>" or "<label> contains multiple JSON values".
Error decodeStrictJSON(std::string_view data, std::string_view label,
                       const std::function<void(json::ObjectReader&)>& decode);

}  // namespace vx::updater
