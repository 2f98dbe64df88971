/*
 * Table tests of NamePattern::compile and matches. Each case must compile and then give the
 * expected answer for one name. The cases cover stars that stop at '/', '?' and classes consuming
 * whole UTF-8 characters, escapes inside and outside classes, and empty patterns and names.
 * Malformed patterns must fail with the shared errBadPattern, and a pattern of many stars against
 * a long name must not backtrack.
 */
#include "steps/docker/name_pattern.h"

#include <gtest/gtest.h>

namespace vx::steps::docker {
namespace {

struct Case {
  std::string pattern;
  std::string name;
  bool match;
};

TEST(NamePattern, Matches) {
  // "?" against "é" shows that one '?' takes a two-byte character whole. "[z-a]" compiles, but its
  // reversed range matches nothing. "*?" needs at least one character, so it fails on the empty
  // name.
  const std::vector<Case> cases = {
      {"*.tar", "a.tar", true},
      {"*.tar", ".tar", true},
      {"*.tar", "a.tar.gz", false},
      {"*.tar", "a.TAR", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "a/b", false},
      {"a*/b", "abc/b", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"img-??.tar", "img-01.tar", true},
      {"img-??.tar", "img-1.tar", false},
      {"?", "é", true},    // one character of two bytes
      {"??", "é", false},
      {"a?b", "a/b", false},
      {"[a-c]*.tar", "b1.tar", true},
      {"[a-c]*.tar", "d1.tar", false},
      {"[^a-c]*.tar", "d1.tar", true},
      {"[^a-c]*.tar", "a1.tar", false},
      {"[abc]", "b", true},
      {"[a-cx-z]", "y", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[а-я]", "ж", true},  // ranges of non-ASCII characters
      {"[^а-я]", "ж", false},
      {"[z-a]", "m", false},
      {"\\*.tar", "*.tar", true},
      {"\\*.tar", "a.tar", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\\\", "\\", true},
      {"*x", "xxx", true},
      {"**x", "ax", true},
      {"*?", "", false},
  };
  for (const Case& c : cases) {
    auto p = NamePattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().message();
    EXPECT_EQ(p->matches(c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

TEST(NamePattern, RejectsMalformed) {
  // The inputs fail in different ways: an unterminated or empty class, a range missing its end, an
  // unescaped '-' or ']' at a range end, a trailing backslash, a byte that is not valid UTF-8
  // inside a class, and a second '-' after a finished range.
  for (const char* pattern : {"[", "[a", "[^", "[]", "[]a]", "[^]a]", "[a-", "[a-]", "[-a]", "a[b-c", "\\",
                              "*.tar\\", "[\\", "[a-\\", "[x-]", "[\xff]", "ok*[", "[a-b-c]"}) {
    auto p = NamePattern::compile(pattern);
    ASSERT_FALSE(p) << pattern;
    EXPECT_TRUE(p.error().same(errBadPattern()));
    EXPECT_EQ(p.error().message(), "syntax error in pattern");
  }
}

// Many stars against a long name that almost matches: no backtracking blow-up.
TEST(NamePattern, StarsStayLinearPerCharacter) {
  std::string pattern;
  // The pattern is 200 "*a" pairs followed by "b". A 4000-byte run of 'a' satisfies every star but
  // never the final b.
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  const std::string name(4000, 'a');
  auto p = NamePattern::compile(pattern);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->matches(name));
  EXPECT_TRUE(p->matches(name + "b"));
}

}  // namespace
}  // namespace vx::steps::docker
