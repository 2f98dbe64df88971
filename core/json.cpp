/*
 * Parses JSON text with Boost.JSON's stream parser one value at a time, decodes objects field by
 * field through ObjectReader, and writes values back with its own encoder. Decoder::next() is the
 * single way into parsing: parse() calls it twice to require exactly one value, and each result is
 * checked for infinite doubles, which the encoder could not write back. ObjectReader records each
 * key that a field function asks for and keeps only its first error, so after a failure the later
 * calls do nothing; finish() then reports that error or the first unclaimed key.
 */
#include "core/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/io.h"
#include "core/text.h"
#include "core/utf8.h"

namespace vx::json {

namespace {

// Deep enough for every document we read, shallow enough that hostile
// input cannot exhaust the stack of the recursive code that walks a value.
constexpr size_t kMaxDepth = 64;

// These are the only white-space characters JSON allows between values, and next() skips exactly
// these.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser turns numbers beyond the range of a double into infinities;
// those are no JSON values we could ever write back.
bool allFinite(const Value& v) {
  // Recursion depth is bounded because the parser has already refused anything nested deeper than
  // kMaxDepth. Only doubles can hold infinities, so integers pass.
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      return std::ranges::all_of(v.get_array(), allFinite);
    case boost::json::kind::object:
      return std::ranges::all_of(v.get_object(), [](const auto& kv) { return allFinite(kv.value()); });
    default:
      return true;
  }
}

// An incomplete value gets a message without an offset, as for "[1," where the input simply ends.
// Every other code names the offset that next() computes: the value's start plus the bytes
// consumed.
Error syntaxError(const boost::system::error_code& ec, size_t offset) {
  if (ec == boost::json::error::incomplete) return Error::make("json: unexpected end of JSON input");
  if (ec == boost::json::error::too_deep) {
    return Error::make(fmt::format("json: exceeded max depth at offset {}", offset));
  }
  return Error::make(fmt::format("json: {} at offset {}", ec.message(), offset));
}

}  // namespace

// Each call builds a fresh parser over the rest of the text. write_some stops once a complete
// value is read, so the bytes after it stay for the next call.
Result<Value> Decoder::next() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  // Only white space or nothing remains, so errEOF lets callers tell a clean end from a failure.
  if (pos_ == text_.size()) return fail(errEOF());

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::string_view rest = text_.substr(pos_);
  const size_t used = parser.write_some(rest.data(), rest.size(), ec);
  // A top-level number is not known to be complete until the input ends. For "12", write_some
  // reads both digits but the parser waits for more, and finish() yields the value.
  if (!ec && !parser.done()) parser.finish(ec);
  // On failure pos_ stays at the start of the bad value. For example, "{} x" fails in the second
  // call at offset 3 + 0.
  if (ec) return fail(syntaxError(ec, pos_ + used));
  // The start is kept for the range error below. pos_ moves past the value first, so a value
  // refused for an out-of-range number is still consumed.
  const size_t start = pos_;
  pos_ += used;
  Value value = parser.release();
  if (!allFinite(value)) return fail(Error::make(fmt::format("json: number out of range in value at offset {}", start)));
  return value;
}

// The first next() must give a value and the second must reach errEOF. Empty input turns errEOF
// into the end-of-input message; a syntax error in trailing text, such as "{} x", is returned as
// it is rather than as extra data.
Result<Value> parse(std::string_view text) {
  Decoder decoder(text);
  auto value = decoder.next();
  if (!value) {
    if (is(value.error(), errEOF())) return fail(Error::make("json: unexpected end of JSON input"));
    return value;
  }
  auto extra = decoder.next();
  if (extra) return fail(Error::make("json: unexpected data after top-level value"));
  if (!is(extra.error(), errEOF())) return fail(extra.error());
  return value;
}

// Int64, uint64 and double all fall to the default, so any JSON number is named "number".
std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Value& value, std::string path) : path_(std::move(path)) {
  // A non-object leaves object_ null. The error recorded below makes find() and finish() return
  // before object_ is dereferenced.
  object_ = value.if_object();
  if (!object_) {
    const std::string where = path_.empty() ? "document" : "field " + quote(path_);
    error_ = Error::make(fmt::format("json: cannot unmarshal {} into {} of type object", kindName(value), where));
  }
}

// The key is claimed even when it is absent, so finish() never reports a key that was asked for.
// After an error this returns nullptr, which every field function treats as absent.
const Value* ObjectReader::find(std::string_view key) {
  if (error_) return nullptr;
  claimed_.emplace_back(key);
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->value();
}

// Key "weight" under path "endpoint" gives "endpoint.weight"; at the root the key stands alone.
std::string ObjectReader::fieldPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void ObjectReader::typeError(std::string_view key, const Value& v, std::string_view type) {
  if (error_) return;
  error_ = Error::make(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v),
                                   quote(fieldPath(key)), type));
}

// Null and absent both leave out untouched. Only a JSON string is accepted, and numbers are not
// converted.
ObjectReader& ObjectReader::string(std::string_view key, std::string& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) {
    typeError(key, *v, "string");
    return *this;
  }
  out = std::string(v->get_string());
  return *this;
}

ObjectReader& ObjectReader::string(std::string_view key, std::optional<std::string>& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) {
    typeError(key, *v, "string");
    return *this;
  }
  out = std::string(v->get_string());
  return *this;
}

ObjectReader& ObjectReader::boolean(std::string_view key, bool& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_bool()) {
    typeError(key, *v, "bool");
    return *this;
  }
  out = v->get_bool();
  return *this;
}

namespace {

// The value as an integer within [lo, hi], when it is a number that is
// exactly such an integer.
template <class T>
std::optional<T> exactInteger(const Value& v) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Out-of-range integers are refused rather than wrapped. 9223372036854775808 arrives as uint64
  // and fails in_range for int64_t, and -1 fails for uint64_t.
  if (const auto* i = v.if_int64()) {
    if (std::in_range<T>(*i)) return static_cast<T>(*i);
    return std::nullopt;
  }
  if (const auto* u = v.if_uint64()) {
    if (std::in_range<T>(*u)) return static_cast<T>(*u);
    return std::nullopt;
  }
  // A double counts only with no fractional part and within [lo, hi + 1). For int64_t, hi / 2 + 1
  // is 2^62, so upper is 2^63, computed without overflowing T. Thus 2.0 gives 2, while 1.5 gives
  // nothing.
  if (const auto* d = v.if_double()) {
    // hi + 1 is a power of two and therefore exact as a double.
    const double upper = static_cast<double>(hi / 2 + 1) * 2.0;
    if (std::trunc(*d) == *d && *d >= static_cast<double>(lo) && *d < upper) return static_cast<T>(*d);
  }
  return std::nullopt;
}

// An absent or null field leaves out as it was; false when the field is not
// an exact integer within T's range.
template <class T>
bool readInteger(const Value* v, T& out) {
  if (!v || v->is_null()) return true;
  auto n = exactInteger<T>(*v);
  if (n) out = *n;
  return n.has_value();
}

}  // namespace

ObjectReader& ObjectReader::integer(std::string_view key, int64_t& out) {
  const Value* v = find(key);
  // *v is reached only when readInteger returned false, which requires v to be non-null.
  if (!readInteger(v, out)) typeError(key, *v, "int64");
  return *this;
}

ObjectReader& ObjectReader::integer(std::string_view key, int& out) {
  const Value* v = find(key);
  if (!readInteger(v, out)) typeError(key, *v, "int");
  return *this;
}

ObjectReader& ObjectReader::unsignedInteger(std::string_view key, uint64_t& out) {
  const Value* v = find(key);
  if (!readInteger(v, out)) typeError(key, *v, "uint64");
  return *this;
}

ObjectReader& ObjectReader::stringList(std::string_view key, std::vector<std::string>& out, bool* present) {
  const Value* v = find(key);
  if (!v || v->is_null()) {
    // An absent result after an earlier error also lands here, because find() returned nullptr.
    // present is then left alone so that it does not claim a real absence.
    if (present && !error_) *present = false;
    return *this;
  }
  const Array* array = v->if_array();
  if (!array) {
    typeError(key, *v, "[]string");
    return *this;
  }
  // Items are gathered locally and replace out only when every element decoded, so a failure
  // leaves out as it was.
  std::vector<std::string> items;
  items.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    const Value& item = (*array)[i];
    if (item.is_null()) {
      items.emplace_back();  // a null element decodes as the empty text
    } else if (item.is_string()) {
      items.emplace_back(item.get_string());
    } else {
      // The element index joins the path, so the second element of "args" is reported as "args.1".
      typeError(fmt::format("{}.{}", key, i), item, "string");
      return *this;
    }
  }
  out = std::move(items);
  if (present) *present = true;
  return *this;
}

ObjectReader& ObjectReader::stringMap(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  const Object* object = v->if_object();
  if (!object) {
    typeError(key, *v, "map[string]string");
    return *this;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(object->size());
  for (const auto& member : *object) {
    const Value& item = member.value();
    if (item.is_null()) {
      entries.emplace_back(std::string(member.key()), std::string());
    } else if (item.is_string()) {
      entries.emplace_back(std::string(member.key()), std::string(item.get_string()));
    } else {
      typeError(fmt::format("{}.{}", key, std::string_view(member.key())), item, "string");
      return *this;
    }
  }
  out = std::move(entries);
  return *this;
}

ObjectReader& ObjectReader::object(std::string_view key, const std::function<void(ObjectReader&)>& fn) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_object()) {
    typeError(key, *v, "object");
    return *this;
  }
  // The nested reader carries the full path, so its errors name fields such as "endpoint.weight".
  ObjectReader nested(*v, fieldPath(key));
  fn(nested);
  // find() returned a value only because no error was recorded, so taking the nested error
  // directly keeps the first-error rule. This includes the nested unknown-field check.
  if (Error e = nested.finish()) error_ = e;
  return *this;
}

ObjectReader& ObjectReader::objectMap(std::string_view key,
                                      const std::function<void(std::string_view name, ObjectReader&)>& fn) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  const Object* object = v->if_object();
  if (!object) {
    typeError(key, *v, "map[string]object");
    return *this;
  }
  // A shared empty object lets a null entry run through fn with every field absent, so fn still
  // sees its name, as with "m2" in the tests.
  static const Value emptyObject = Object();
  const std::string base = fieldPath(key);
  for (const auto& member : *object) {
    const Value& item = member.value();
    const std::string path = base + "." + std::string(member.key());
    if (!item.is_null() && !item.is_object()) {
      error_ = Error::make(
          fmt::format("json: cannot unmarshal {} into field {} of type object", kindName(item), quote(path)));
      return *this;
    }
    // A null entry stands for an entry with every field absent.
    ObjectReader nested(item.is_null() ? emptyObject : item, path);
    fn(member.key(), nested);
    // Decoding stops at the first failing entry; the entries before it have already been passed to
    // fn.
    if (Error e = nested.finish()) {
      error_ = e;
      return *this;
    }
  }
  return *this;
}

// out is set only when the key exists. After an earlier error it stays untouched.
ObjectReader& ObjectReader::raw(std::string_view key, const Value*& out) {
  if (const Value* v = find(key)) out = v;
  return *this;
}

ObjectReader& ObjectReader::ignore(std::string_view key) {
  find(key);
  return *this;
}

void ObjectReader::setError(Error err) {
  if (!error_) error_ = std::move(err);
}

// Reports the first member, in document order, that nothing claimed; each member is searched
// linearly in claimed_. The error is stored, so a second call returns it again.
Error ObjectReader::finish() {
  if (error_) return error_;
  for (const auto& member : *object_) {
    const std::string_view key = member.key();
    if (std::ranges::find(claimed_, key) == claimed_.end()) {
      error_ = Error::make(fmt::format("json: unknown field {}", quote(key)));
      return error_;
    }
  }
  return {};
}

// ---- encode ----

namespace {

class Encoder {
 public:
  explicit Encoder(const EncodeOptions& options) : options_(options) {}

  // depth only drives indentation: each element starts a line indented depth + 1 times, and the
  // closing bracket returns to depth. With an empty indent, newline() writes nothing.
  void value(const Value& v, size_t depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: integer(v.get_int64()); break;
      case boost::json::kind::uint64: integer(v.get_uint64()); break;
      case boost::json::kind::double_: number(v.get_double()); break;
      case boost::json::kind::string: string(v.get_string()); break;
      case boost::json::kind::array: {
        const Array& array = v.get_array();
        // Empty containers end early so that no newline goes between the brackets.
        if (array.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        for (size_t i = 0; i < array.size(); ++i) {
          if (i) out_ += ',';
          newline(depth + 1);
          value(array[i], depth + 1);
        }
        newline(depth);
        out_ += ']';
        break;
      }
      case boost::json::kind::object: {
        const Object& object = v.get_object();
        if (object.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (const auto& member : object) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          string(member.key());
          out_ += options_.indent.empty() ? ":" : ": ";
          value(member.value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
        break;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(size_t depth) {
    if (options_.indent.empty()) return;
    out_ += '\n';
    for (size_t i = 0; i < depth; ++i) out_ += options_.indent;
  }

  template <class T>
  void integer(T n) {
    // The longest 64-bit value is 20 characters, either 20 digits or a sign and 19 digits.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  // The shortest text that reads back as the same double, in plain
  // notation except for very small or very large magnitudes.
  void number(double d) {
    if (!std::isfinite(d)) {
      // JSON has no such numbers; parse() never yields them.
      out_ += "null";
      return;
    }
    char buf[64];
    const double magnitude = std::fabs(d);
    // Plain notation covers magnitudes from 1e-6 up to but not including 1e21, so 1e20 prints 21
    // digits and 1e21 prints "1e+21". Zero stays plain as "0" or "-0".
    const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    // With a format but no precision, to_chars writes the shortest digits that read back as the
    // same double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                   scientific ? std::chars_format::scientific : std::chars_format::fixed);
    const auto n = static_cast<size_t>(end - buf);
    // Only a negative two-digit exponent starting with 0 is shortened; "1e+21" and "-1.5e-10" stay
    // as they are.
    if (scientific && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // "1e-07" becomes "1e-7".
      buf[n - 2] = buf[n - 1];
      end -= 1;
    }
    out_.append(buf, end);
  }

  void string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    // Printable ASCII other than the quote and the backslash passes through, including 0x7f. <, >
    // and & pass through too unless escapeHTML is set.
    const auto plain = [this](unsigned char b) {
      const bool html = b == '<' || b == '>' || b == '&';
      return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && !(html && options_.escapeHTML);
    };
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (plain(b)) {
        // A run of plain bytes is appended as one slice.
        size_t end = i + 1;
        while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
        out_.append(s.substr(i, end - i));
        i = end;
        continue;
      }
      if (b < 0x80) {
        if (b == '"' || b == '\\') {
          out_ += '\\';
          out_ += static_cast<char>(b);
        } else if (b == '\n') {
          out_ += "\\n";
        } else if (b == '\r') {
          out_ += "\\r";
        } else if (b == '\t') {
          out_ += "\\t";
        } else {
          out_ += "\\u00";
          out_ += hex[b >> 4];
          out_ += hex[b & 0xF];
        }
        ++i;
        continue;
      }
      auto [cp, len] = decodeRune(s, i);
      if (len == 0) {
        out_ += "\\ufffd";
        ++i;
        continue;
      }
      if (cp == 0x2028 || cp == 0x2029) {
        // Valid JSON, but line terminators to JavaScript.
        out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out_.append(s.substr(i, len));
      }
      i += len;
    }
    out_ += '"';
  }

  // The options are held by reference; encode() keeps them alive for the encoder's whole life.
  const EncodeOptions& options_;
  std::string out_;
};

}  // namespace

// The newline goes after the whole value, so an indented scalar gives "\"x\"\n".
std::string encode(const Value& value, const EncodeOptions& options) {
  Encoder encoder(options);
  encoder.value(value, 0);
  std::string out = encoder.take();
  if (options.trailingNewline) out += '\n';
  return out;
}

}  // namespace vx::json
