/*
 * Table tests for firstPemBlock: texts that must yield a given type and decoded bytes, and texts
 * without complete armour that must yield nothing.
 */
#include "release/pem.h"

#include <gtest/gtest.h>

namespace vx::release {
namespace {

TEST(FirstPemBlock, FindsTheFirstWellFormedBlock) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view type;
    std::string_view bytes;
  } cases[] = {
      {"plain", "-----BEGIN PUBLIC KEY-----\nZm9v\n-----END PUBLIC KEY-----\n", "PUBLIC KEY", "foo"},
      {"text around, any label", "comment\n-----BEGIN WHATEVER-----\nZm9v\nYmFy\n-----END WHATEVER-----\ntrailer",
       "WHATEVER", "foobar"},
      {"crlf and spaces", "-----BEGIN K-----\r\n Zm9v \t\r\n-----END K-----  \r\n", "K", "foo"},
      {"headers skipped", "-----BEGIN K-----\nProc-Type: 4\nX: y\n\nZm9v\n-----END K-----", "K", "foo"},
      {"first of two", "-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\nYmFy\n-----END B-----\n", "A",
       "foo"},
      {"mismatched END skipped", "-----BEGIN A-----\nZm9v\n-----END B-----\n-----BEGIN C-----\nYmFy\n-----END C-----\n",
       "C", "bar"},
      {"bad base64 skipped", "-----BEGIN A-----\nZm9\n-----END A-----\n-----BEGIN C-----\nYmFy\n-----END C-----\n", "C",
       "bar"},
      {"empty block", "-----BEGIN E-----\n-----END E-----\n", "E", ""},
  };
  for (const auto& c : cases) {
    auto block = firstPemBlock(c.text);
    // ASSERT ends the test at the first case without a block, leaving the later cases unchecked.
    ASSERT_TRUE(block.has_value()) << c.name;
    EXPECT_EQ(block->type, c.type) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
  }
}

TEST(FirstPemBlock, NoneWithoutCompleteArmour) {
  // Each text lacks one thing: any BEGIN at all, an END line, a blank rest of the END line, a
  // BEGIN at the start of a line, closing dashes on the type line, or data after a header.
  const std::string_view cases[] = {
      "",
      "Zm9v",
      "-----BEGIN K-----\nZm9v\n",
      "-----BEGIN K-----\nZm9v\n-----END K-----trailing text",
      "x-----BEGIN K-----\nZm9v\n-----END K-----\n",
      "-----BEGIN K----\nZm9v\n-----END K----\n",
      "-----BEGIN K-----\nX: y",
  };
  // The text itself labels a failure.
  for (auto text : cases) EXPECT_FALSE(firstPemBlock(text).has_value()) << text;
}

}  // namespace
}  // namespace vx::release
