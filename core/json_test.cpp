/*
 * Exercises the JSON layer end to end. parse() and Decoder are tested against accepted and refused
 * texts with their exact messages, and ObjectReader through a sample Document decoded in one
 * chained call. encode() is tested for layout, string escaping and numbers. Most checks re-encode
 * a parsed value, so parsing and encoding must agree.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/io.h"

namespace vx::json {
namespace {

// Records a failure but returns a null Value instead of stopping, so a table loop still checks the
// remaining cases.
Value mustParse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : Value();
}

TEST(Json, ParseAcceptsExactlyOneValue) {
  // Accepted texts are compared by their compact re-encoding. "-0.0" keeps its sign as "-0", the
  // largest uint64 survives exactly, and for a duplicated key the last value stays.
  const struct {
    std::string in, compact;
  } ok[] = {
      {" {\"a\": [1, 2.5, \"x\"], \"b\": null}\n", R"({"a":[1,2.5,"x"],"b":null})"},
      {"12", "12"},
      {"-0.0", "-0"},
      {"18446744073709551615", "18446744073709551615"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last duplicate wins
  };
  for (const auto& c : ok) EXPECT_EQ(encode(mustParse(c.in)), c.compact) << c.in;

  // 64 nested arrays is exactly kMaxDepth and parses. With 65 the parse fails, and offset 64
  // points at the bracket that went too deep.
  std::string deep(64, '[');
  deep += std::string(64, ']');
  EXPECT_TRUE(parse(deep));

  std::string tooDeep(65, '[');
  tooDeep += std::string(65, ']');
  // Offsets count from the start of the whole text. "{} x" fails in the second call at 3,
  // "[1e400]" is refused after parsing at the value's start 0, and empty or incomplete input gets
  // the end-of-input message with no offset.
  const struct {
    std::string in, want;
  } bad[] = {
      {"", "json: unexpected end of JSON input"},
      {"  \n", "json: unexpected end of JSON input"},
      {"[1,", "json: unexpected end of JSON input"},
      {"{} {}", "json: unexpected data after top-level value"},
      {"1 2", "json: unexpected data after top-level value"},
      {"{} x", "json: syntax error at offset 3"},
      {"NaN", "json: syntax error at offset 0"},
      {"[Infinity]", "json: syntax error at offset 1"},
      {"[1e400]", "json: number out of range in value at offset 0"},
      {"[1,]", "json: syntax error at offset 3"},
      {"{\"a\" 1}", "json: syntax error at offset 5"},
      {"\"bad\xff\"", "json: syntax error at offset 4"},
      {"// c\n1", "json: syntax error at offset 0"},
      {tooDeep, "json: exceeded max depth at offset 64"},
  };
  for (const auto& c : bad) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
}

TEST(Json, DecoderReadsValuesOneAtATime) {
  // Values may follow each other without white space, and trailing white space ends in errEOF
  // rather than an error.
  Decoder d(" {\"a\":1}{\"b\":2}\n 7 \n");
  auto first = d.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(encode(*first), R"({"a":1})");
  auto second = d.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(encode(*second), R"({"b":2})");
  auto third = d.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(encode(*third), "7");
  auto end = d.next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), errEOF()));

  // A stray "]" after a good value is a syntax error at its own offset, not EOF.
  Decoder garbage("{} ]");
  ASSERT_TRUE(garbage.next());
  auto err = garbage.next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "json: syntax error at offset 3");
}

// weight defaults to 1, so a test can see that an absent field leaves it alone.
struct Endpoint {
  std::string url;
  int weight = 1;
};

struct Document {
  std::string name;
  std::optional<std::string> note;
  bool enabled = false;
  int64_t size = 0;
  uint64_t big = 0;
  int small = 0;
  // The non-empty default shows whether stringList replaced the list or left it.
  std::vector<std::string> args{"default"};
  bool argsPresent = false;
  std::vector<std::pair<std::string, std::string>> labels;
  Endpoint endpoint;
  std::vector<std::pair<std::string, Endpoint>> mirrors;
};

// Claims every Document field in one chain, so any other key fails finish(). Nested objects and
// map entries are checked by their own readers.
Error decode(std::string_view text, Document& doc) {
  auto v = parse(text);
  if (!v) return v.error();
  ObjectReader r(*v);
  r.string("name", doc.name)
      .string("note", doc.note)
      .boolean("enabled", doc.enabled)
      .integer("size", doc.size)
      .unsignedInteger("big", doc.big)
      .integer("small", doc.small)
      .stringList("args", doc.args, &doc.argsPresent)
      .stringMap("labels", doc.labels)
      .object("endpoint",
              [&](ObjectReader& e) { e.string("url", doc.endpoint.url).integer("weight", doc.endpoint.weight); })
      .objectMap("mirrors", [&](std::string_view name, ObjectReader& e) {
        Endpoint ep;
        e.string("url", ep.url).integer("weight", ep.weight);
        doc.mirrors.emplace_back(std::string(name), ep);
      });
  return r.finish();
}

// Covers each field function once. "small": 2.0 is accepted as an exact integer, and null list and
// map elements become "". m1's missing weight keeps 1, and m2's null still produces an entry.
TEST(Json, ObjectReaderDecodesFields) {
  Document doc;
  ASSERT_FALSE(decode(R"({
    "name": "a<b", "note": "n", "enabled": true, "size": -5, "big": 18446744073709551615,
    "small": 2.0, "args": ["x", null], "labels": {"k": "v", "z": null},
    "endpoint": {"url": "https://e", "weight": 3},
    "mirrors": {"m1": {"url": "u1"}, "m2": null}
  })",
                      doc));
  EXPECT_EQ(doc.name, "a<b");
  EXPECT_EQ(doc.note, "n");
  EXPECT_TRUE(doc.enabled);
  EXPECT_EQ(doc.size, -5);
  EXPECT_EQ(doc.big, 18446744073709551615u);
  EXPECT_EQ(doc.small, 2);
  EXPECT_EQ(doc.args, (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(doc.argsPresent);
  EXPECT_EQ(doc.labels, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}, {"z", ""}}));
  EXPECT_EQ(doc.endpoint.url, "https://e");
  EXPECT_EQ(doc.endpoint.weight, 3);
  ASSERT_EQ(doc.mirrors.size(), 2u);
  EXPECT_EQ(doc.mirrors[0].first, "m1");
  EXPECT_EQ(doc.mirrors[0].second.url, "u1");
  EXPECT_EQ(doc.mirrors[0].second.weight, 1);
  EXPECT_EQ(doc.mirrors[1].first, "m2");
}

TEST(Json, AbsentNullAndEmptyLists) {
  // Absent and null both leave args at its default with present false. An empty array replaces the
  // default and counts as present, and note stays nullopt throughout.
  const struct {
    std::string in;
    std::vector<std::string> args;
    bool present;
  } cases[] = {
      {"{}", {"default"}, false},
      {R"({"args": null})", {"default"}, false},
      {R"({"args": []})", {}, true},
      {R"({"args": ["a"]})", {"a"}, true},
  };
  for (const auto& c : cases) {
    Document doc;
    ASSERT_FALSE(decode(c.in, doc)) << c.in;
    EXPECT_EQ(doc.args, c.args) << c.in;
    EXPECT_EQ(doc.argsPresent, c.present) << c.in;
    EXPECT_EQ(doc.note, std::nullopt) << c.in;
  }
}

TEST(Json, ObjectReaderRefusals) {
  // Ranges are tested one past each edge: 9223372036854775808 for int64, -1 for uint64 and
  // 2147483648 for int. Nested paths appear as "args.1" or "endpoint.weight", and nested unknown
  // keys come from the inner reader's finish().
  const struct {
    std::string in, want;
  } cases[] = {
      {R"({"extra": 1})", R"(json: unknown field "extra")"},
      {R"({"endpoint": {"url": "u", "port": 1}})", R"(json: unknown field "port")"},
      {R"({"mirrors": {"m": {"x": 1}}})", R"(json: unknown field "x")"},
      {R"({"name": 5})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"enabled": "yes"})", R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {R"({"size": 1.5})", R"(json: cannot unmarshal number into field "size" of type int64)"},
      {R"({"size": 9223372036854775808})", R"(json: cannot unmarshal number into field "size" of type int64)"},
      {R"({"big": -1})", R"(json: cannot unmarshal number into field "big" of type uint64)"},
      {R"({"small": 2147483648})", R"(json: cannot unmarshal number into field "small" of type int)"},
      {R"({"args": "a"})", R"(json: cannot unmarshal string into field "args" of type []string)"},
      {R"({"args": ["a", 1]})", R"(json: cannot unmarshal number into field "args.1" of type string)"},
      {R"({"labels": {"k": true}})", R"(json: cannot unmarshal bool into field "labels.k" of type string)"},
      {R"({"endpoint": []})", R"(json: cannot unmarshal array into field "endpoint" of type object)"},
      {R"({"endpoint": {"weight": "2"}})",
       R"(json: cannot unmarshal string into field "endpoint.weight" of type int)"},
      {R"({"mirrors": {"m": 1}})", R"(json: cannot unmarshal number into field "mirrors.m" of type object)"},
      {R"([1])", R"(json: cannot unmarshal array into document of type object)"},
  };
  for (const auto& c : cases) {
    Document doc;
    Error err = decode(c.in, doc);
    EXPECT_EQ(err.message(), c.want) << c.in;
  }
}

TEST(Json, ObjectReaderKeepsFirstErrorAndCallerErrors) {
  // The reader fails on "a", so the later setError is ignored and "b" and "c" are never read. b
  // stays empty and c stays null.
  auto v = parse(R"({"a": 1, "b": "x", "c": 2})");
  ASSERT_TRUE(v);
  std::string a, b;
  const Value* c = nullptr;
  ObjectReader r(*v);
  r.string("a", a);
  r.setError(Error::make("second"));
  r.string("b", b).raw("c", c);
  EXPECT_EQ(r.finish().message(), R"(json: cannot unmarshal number into field "a" of type string)");
  EXPECT_EQ(b, "");
  EXPECT_EQ(c, nullptr);

  // Here ignore() claims "a" and every read succeeds, so the caller's error set afterwards becomes
  // finish()'s result.
  ObjectReader ok(*v);
  ok.ignore("a").string("b", b).raw("c", c);
  ok.setError(Error::make("b is not valid"));
  EXPECT_EQ(ok.finish().message(), "b is not valid");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->as_int64(), 2);
}

TEST(Json, EncodeCompactAndIndented) {
  // Keys come out in insertion order, not sorted. The indented form also checks that empty
  // containers stay on one line.
  Object o;
  o["version"] = "v1.2.6";
  o["steps"] = Array{"a", "b"};
  o["empty_list"] = Array{};
  o["empty_object"] = Object{};
  o["nested"] = Object{{"n", 1}, {"x", nullptr}};
  o["ok"] = true;
  EXPECT_EQ(encode(o),
            R"({"version":"v1.2.6","steps":["a","b"],"empty_list":[],"empty_object":{},"nested":{"n":1,"x":null},"ok":true})");
  EXPECT_EQ(encode(o, {.indent = "  ", .trailingNewline = true}),
            "{\n"
            "  \"version\": \"v1.2.6\",\n"
            "  \"steps\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"nested\": {\n"
            "    \"n\": 1,\n"
            "    \"x\": null\n"
            "  },\n"
            "  \"ok\": true\n"
            "}\n");
  EXPECT_EQ(encode(Value("x"), {.indent = "  ", .trailingNewline = true}), "\"x\"\n");
}

TEST(Json, EncodeStrings) {
  const struct {
    std::string in, want, wantNoHTML;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"a\\b\n\r\t", R"("a\\b\n\r\t")", R"("a\\b\n\r\t")"},
      {std::string("\0\x01\x1f\b\f\x7f", 6), R"("\u0000\u0001\u001f\u0008\u000c)"
                                             "\x7f\"",
       R"("\u0000\u0001\u001f\u0008\u000c)"
       "\x7f\""},
      {"Ошибка \u2028\u2029", "\"Ошибка \\u2028\\u2029\"", "\"Ошибка \\u2028\\u2029\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Value(c.in)), c.want) << c.in;
    EXPECT_EQ(encode(Value(c.in), {.escapeHTML = false}), c.wantNoHTML) << c.in;
  }
  // Keys go through the same string escaping, HTML escaping included.
  Object keyed;
  keyed["<k>"] = 1;
  EXPECT_EQ(encode(keyed), R"({"\u003ck\u003e":1})");
}

TEST(Json, EncodeNumbers) {
  // These cases sit at the bounds of plain notation: 1e20 is written out and 1e21 is not. 0.000001
  // stays plain, while 1e-7 switches to scientific and loses the exponent's leading zero.
  const struct {
    Value in;
    std::string want;
  } cases[] = {
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(-0.0), "-0"},
      {Value(2.5), "2.5"},
      {Value(0.1), "0.1"},
      {Value(1.0 / 3), "0.3333333333333333"},
      {Value(123456789.0), "123456789"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-1.5e-10), "-1.5e-10"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.want);
  // Doubles read back exactly.
  for (const char* text : {"0.1", "1e-7", "3.141592653589793", "2.2250738585072014e-308"}) {
    // Shortest round-trip output means each of these texts parses and re-encodes to the same
    // characters.
    EXPECT_EQ(encode(mustParse(text)), text);
  }
}

}  // namespace
}  // namespace vx::json
