/*
 * Table tests for decodeBase64: accepted inputs with their exact bytes, and refused inputs with
 * the exact offset each error reports.
 */
#include "release/base64.h"

#include <gtest/gtest.h>

namespace vx::release {
namespace {

// The cases include a line break between the two padding characters and trailing CRLF, both
// accepted.
TEST(DecodeBase64, AcceptsPaddedTextAndSkipsLineBreaks) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy\r\n", "foobar"},
      {"Zg=\n=", "f"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "f"},  // unused low bits are not checked
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Offsets follow the decoder: "Zg" reports 0, the start of the unfinished quantum. A space or tab
// is refused where it stands, and "Zm-_" fails at the first URL-safe character.
TEST(DecodeBase64, RefusesNonCanonicalText) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9vYg", "illegal base64 data at input byte 4"},
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v\t", "illegal base64 data at input byte 4"},
      {"Zm-_", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vx::release
