// Shell-style file-name patterns for picking archives out of a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vx::steps::docker {

// "syntax error in pattern".
const Error& errBadPattern();

// A compiled pattern over one path element:
//   *        any run of characters other than '/'
//   ?        one character other than '/'
//   [...]    one character from a class of characters and ranges (a-z);
//            [^...] negates it
//   \c       the character c itself
// Any other byte matches itself. '?' and classes work on UTF-8 characters.
// Matching takes time proportional to the name's length times the
// pattern's, whatever the pattern.
class NamePattern {
 public:
  // Fails with errBadPattern for a trailing backslash, an unterminated or
  // empty class, or a range with a missing or unescaped '-' or ']' end.
  static Result<NamePattern> compile(std::string_view pattern);

  bool matches(std::string_view name) const;

 private:
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct Token {
    enum class Kind { byte, anyChar, star, charClass } kind;
    char byte = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  std::vector<Token> tokens_;
};

}  // namespace vx::steps::docker
