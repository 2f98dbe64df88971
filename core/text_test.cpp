/*
 * Table-driven GoogleTest cases for the text helpers: each table pairs an input with its expected
 * output or failure, and quote, formatList, join, trimSpace, parseDuration, formatDuration and the
 * RFC 3339 pair are checked against it.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"bad\xc3(", R"("bad\xc3(")"},
      {"Привет", "\"Привет\""},
      {"\u2028", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  // The raw input is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, ListsAndTrim) {
  std::vector<std::string> items{"extra", "more"};
  EXPECT_EQ(formatList(items), "[extra more]");
  // An empty span still gets its brackets.
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(join(items, ", "), "extra, more");
  EXPECT_EQ(trimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace(" \n "), "");
}

TEST(Text, ParseDuration) {
  const struct {
    std::string in;
    std::chrono::nanoseconds want;
  } ok[] = {
      {"300s", 300s}, {"1h30m", 90min}, {"500ms", 500ms}, {"1.5h", 90min}, {"0", 0s},
      {"-2m", -2min}, {"1m0.5s", 60500ms}, {"10us", 10us}, {"3ns", 3ns}, {".5s", 500ms},
  };
  for (const auto& c : ok) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Each fails for a different reason: empty input, a number without unit, a unit without number,
  // an unknown unit, "h-" read as a unit, a dot followed by a dot, and a total beyond the int64
  // nanosecond range.
  for (std::string bad : {"", "5", "s", "1x", "1h-1m", "..5s", "99999999999h"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  // Both messages end with the whole input, quoted.
  EXPECT_EQ(parseDuration("5").error().message(), R"(time: missing unit in duration "5")");
  EXPECT_EQ(parseDuration("1x").error().message(), R"(time: unknown unit "x" in duration "1x")");
}

TEST(Text, FormatDuration) {
  const struct {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0s, "0s"},           {300s, "5m0s"},     {90s, "1m30s"},    {500ms, "500ms"}, {2h, "2h0m0s"},
      {1500ms, "1.5s"},     {3ns, "3ns"},       {1500us, "1.5ms"}, {-90s, "-1m30s"}, {10us, "10µs"},
      {3661s, "1h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

TEST(Text, RFC3339RoundTrip) {
  // 120ms makes the formatted fraction ".12", which tests the removal of trailing zeros.
  SystemTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 7h + 5min + 0s + 120ms;
  EXPECT_EQ(formatRFC3339(t), "2026-12-15T07:05:00.12Z");
  EXPECT_EQ(formatRFC3339(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}), "2026-01-02T00:00:00Z");
  auto parsed = parseRFC3339("2026-12-15T07:05:00.12Z");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  // 10:05 at +03:00 is 07:05 UTC, so it must equal the same instant as t.
  auto offset = parseRFC3339("2026-12-15T10:05:00.12+03:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, t);
  // Month 13 is refused by the range check before any calendar conversion.
  EXPECT_FALSE(parseRFC3339("2026-13-01T00:00:00Z"));
  EXPECT_FALSE(parseRFC3339("yesterday"));
}

}  // namespace
}  // namespace vx
