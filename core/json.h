// JSON documents: parsing exactly one value, strict field-by-field decoding
// that refuses unknown keys, and an encoder that keeps key order.
//
// Include this header only where documents are read or written: it brings in
// Boost.JSON's value types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.h"

namespace vx::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Exactly one JSON value, optionally surrounded by white space. Errors read
// "json: <what> at offset N" for malformed text and
// "json: unexpected data after top-level value" for a second value.
Result<Value> parse(std::string_view text);

// Reads consecutive JSON values from one text, as a stream decoder does:
// each next() returns the following value (values may follow each other
// with or without white space between them). Once only white space is left,
// next() fails with vx::errEOF(). Errors read as parse() describes.
class Decoder {
 public:
  // `text` must outlive the decoder.
  explicit Decoder(std::string_view text) : text_(text) {}
  Result<Value> next();
  // Bytes consumed so far.
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Reads one JSON object's fields into variables. Every key of the object
// must be claimed by one of the field functions before finish(), or finish()
// reports `json: unknown field "key"`. A key that is absent leaves the target
// unchanged; a JSON null also leaves it unchanged (as absent) unless the
// field function says otherwise. The first error wins; later calls do
// nothing once an error is recorded.
//
// Type errors read: json: cannot unmarshal <json kind> into field "<path>" of type <type>
// where <path> is the dotted path from the document root ("apply_args.0")
// and <json kind> one of: string, number, bool, array, object.
class ObjectReader {
 public:
  // `value` must outlive the reader. `path` is the reader's position in the
  // document ("" at the root). A value that is not an object records the
  // type error "json: cannot unmarshal <kind> into <path or "document"> of type object".
  explicit ObjectReader(const Value& value, std::string path = "");

  // Text fields.
  ObjectReader& string(std::string_view key, std::string& out);
  ObjectReader& string(std::string_view key, std::optional<std::string>& out);  // nullopt when absent
  ObjectReader& boolean(std::string_view key, bool& out);
  // Integer fields: a JSON number that is an exact integer within the range.
  ObjectReader& integer(std::string_view key, int64_t& out);
  ObjectReader& integer(std::string_view key, int& out);
  ObjectReader& unsignedInteger(std::string_view key, uint64_t& out);
  // A list of texts. `present` (when given) tells absent (false) from an
  // explicit array, even an empty one (true); a null counts as absent.
  ObjectReader& stringList(std::string_view key, std::vector<std::string>& out, bool* present = nullptr);
  // A map of texts to texts, in document order.
  ObjectReader& stringMap(std::string_view key, std::vector<std::pair<std::string, std::string>>& out);
  // A nested object (or null/absent, skipped): `fn` decodes it with its own
  // reader, whose finish() is checked automatically.
  ObjectReader& object(std::string_view key, const std::function<void(ObjectReader&)>& fn);
  // A map of names to nested objects, in document order.
  ObjectReader& objectMap(std::string_view key,
                          const std::function<void(std::string_view name, ObjectReader&)>& fn);
  // Any value, claimed as is (for fields decoded elsewhere).
  ObjectReader& raw(std::string_view key, const Value*& out);

  // Marks a key as known without decoding it.
  ObjectReader& ignore(std::string_view key);

  // Records an error of the caller's own (a validation inside a callback).
  void setError(Error err);
  const Error& error() const { return error_; }
  // The first error, or the first unknown key.
  Error finish();

  const std::string& path() const { return path_; }

 private:
  const Value* find(std::string_view key);
  std::string fieldPath(std::string_view key) const;
  void typeError(std::string_view key, const Value& v, std::string_view type);

  const Object* object_ = nullptr;
  std::string path_;
  std::vector<std::string> claimed_;
  Error error_;
};

// The JSON kind of a value as type errors name it.
std::string_view kindName(const Value& v);

struct EncodeOptions {
  // Indentation unit per level; empty gives the compact form.
  std::string indent;
  // Escape <, > and & as \u003c, \u003e, \u0026 (safe to embed in HTML).
  bool escapeHTML = true;
  // Append one newline after the value.
  bool trailingNewline = false;
};

// Encodes with object keys in insertion order, strings as valid UTF-8
// (invalid bytes become U+FFFD), U+2028 and U+2029 escaped, and control
// characters as \n, \r, \t or \u00XX. Indented output puts one member per
// line with ": " after keys; empty objects and arrays stay "{}" and "[]".
std::string encode(const Value& value, const EncodeOptions& options = {});

}  // namespace vx::json
