/*
 * Checks decodeRune against a table: valid sequences of one to four bytes must give their code
 * point and length, and overlong, surrogate, out-of-range, truncated and malformed ones must give
 * code point 0 and length 0.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(Utf8, DecodeRune) {
  const struct {
    std::string in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'é', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", U'😀', 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\xaf", 0, 0},              // overlong '/'
      {"\xe0\x80\xaf", 0, 0},          // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},          // surrogate
      {"\xf4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xe2\x82", 0, 0},              // truncated
      {"\xc3(", 0, 0},                 // bad continuation
      {"\x80", 0, 0},                  // lone continuation
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
  };
  for (const auto& c : cases) {
    // Each case decodes from index 0 only; PrintToString shows the input bytes escaped when a
    // check fails.
    const auto [cp, len] = decodeRune(c.in, 0);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vx
