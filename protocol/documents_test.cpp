/*
 * Table test of the four value-pattern checks: every good string must pass and every bad one must
 * fail, and the string is printed on failure.
 */
#include "protocol/documents.h"

#include <gtest/gtest.h>

namespace vx::protocol {
namespace {

// 64 lower-case hexadecimal digits, a valid file digest.
const std::string digest(64, 'a');

TEST(ValuePatterns, MatchWholeValues) {
  const struct {
    bool (*check)(std::string_view);
    std::vector<std::string> good;
    std::vector<std::string> bad;
  } cases[] = {
      {isProductName, {"vexidor", "0", "a.b_c-d", "9x"}, {"", "Vexidor", ".a", "-a", "_a", "a b", "a/b", "a\n"}},
      {isReleaseVersion,
       {"v0.0.0", "v1.2.3", "v10.20.300", "v1.0.99999999999999999999"},
       {"", "1.2.3", "V1.2.3", "v1.2", "v1.2.3.4", "v01.2.3", "v1.02.3", "v1.2.03", "v1.2.3-rc1", "v1..3", "v1.2.3\n",
        "v-1.2.3", "v1.2.x"}},
      {isFileDigest, {digest, std::string(64, '0') }, {"", std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"}},
      {isImageDigest, {"sha256:" + digest}, {digest, "sha256:", "sha512:" + digest, "sha256:" + digest + "0", "SHA256:" + digest}},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.good) EXPECT_TRUE(c.check(s)) << s;
    for (const auto& s : c.bad) EXPECT_FALSE(c.check(s)) << s;
  }
}

}  // namespace
}  // namespace vx::protocol
