/*
 * Two readers built on json::Decoder. parseFirstValue returns the first value and leaves the rest
 * unread. decodeStrictJSON passes the first value to the callback, takes errors from
 * reader.finish(), and then requires the next read to hit end of input.
 */
#include "updater/strict_json.h"

#include "core/io.h"

namespace vx::updater {

Result<json::Value> parseFirstValue(std::string_view data) {
  json::Decoder decoder(data);
  return decoder.next();
}

Error decodeStrictJSON(std::string_view data, std::string_view label,
                       const std::function<void(json::ObjectReader&)>& decode) {
  json::Decoder decoder(data);
  Result<json::Value> first = decoder.next();
  if (!first) return errorf("decode {}: {}", label, first.error());
  json::ObjectReader reader(*first);
  decode(reader);
  if (Error err = reader.finish()) return errorf("decode {}: {}", label, err);

  Result<json::Value> second = decoder.next();
  // If a second value decodes, the input has trailing data. Only EOF counts as a clean end; any
  // other error is reported as a decode failure.
  if (second) return errorf("{} contains multiple JSON values", label);
  if (is(second.error(), errEOF())) return {};
  return errorf("decode {}: {}", label, second.error());
}

}  // namespace vx::updater
