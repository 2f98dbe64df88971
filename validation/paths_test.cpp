/*
 * Tests the lexical path helpers with tables. The cleanPath cases cover repeated slashes, "." and
 * ".." both inside and beyond the root. The safeJoin cases cover names that stay under a base and
 * names refused because they would leave it.
 */
#include "validation/paths.h"

#include <gtest/gtest.h>

namespace vx::validation {
namespace {

TEST(CleanPath, IsLexical) {
  const struct {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc/", "abc"},
      {"//abc//def//", "/abc/def"},
      {"abc/./def/.", "abc/def"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/../abc", "/abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.want) << c.path;
}

// A backslash inside a name is kept as an ordinary character; only a leading one is refused. An
// empty base returns just the cleaned name.
TEST(SafeJoin, KeepsNamesBelowTheBase) {
  const struct {
    std::string_view base;
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {"/work", "images/db.tar", "/work/images/db.tar"},
      {"/work/", "./a//b/", "/work/a/b"},
      {"/work", "a/../b", "/work/b"},
      {"/work", "a\\b", "/work/a\\b"},
      {"/", "etc", "/etc"},
      {"", "a/./b", "a/b"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin(c.base, c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SafeJoin, RefusesNamesThatLeaveTheBase) {
  // "", "." and "a/.." all clean to ".", which names the base itself. They are refused along with
  // the names that climb above the base.
  for (std::string_view name : {"", ".", "..", "/etc/passwd", "\\evil", "../x", "a/../../x", "a/..", "./.."}) {
    auto got = safeJoin("/work", name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message(), fmt::format("unsafe archive path: {}", name));
  }
}

}  // namespace
}  // namespace vx::validation
