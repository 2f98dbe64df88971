#include "steps/docker/name_pattern.h"

#include "core/utf8.h"

#include <array>
#include <cstddef>
#include <utility>

namespace vx::steps::docker {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 character at s[i]: its code point and length. Invalid or
// truncated sequences read as U+FFFD of length 1, so every byte is covered.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto [cp, len] = vx::decodeRune(s, i);
  if (len == 0) return {kRuneError, 1};
  return {cp, len};
}

// One end of a class range at p[i], advancing i past it.
Result<char32_t> classChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return fail(errBadPattern());
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return fail(errBadPattern());
  }
  auto [cp, len] = decodeRune(p, i);
  if (cp == kRuneError && len == 1) return fail(errBadPattern());
  i += len;
  // A class must still be closed after this character.
  if (i >= p.size()) return fail(errBadPattern());
  return cp;
}

}  // namespace

const Error& errBadPattern() {
  static const Error err = Error::make("syntax error in pattern");
  return err;
}

Result<NamePattern> NamePattern::compile(std::string_view p) {
  NamePattern out;
  size_t i = 0;
  while (i < p.size()) {
    Token token{};
    switch (p[i]) {
      case '*':
        while (i < p.size() && p[i] == '*') ++i;
        token.kind = Token::Kind::star;
        break;
      case '?':
        ++i;
        token.kind = Token::Kind::anyChar;
        break;
      case '\\':
        if (i + 1 >= p.size()) return fail(errBadPattern());
        token.kind = Token::Kind::byte;
        token.byte = p[i + 1];
        i += 2;
        break;
      case '[': {
        ++i;
        token.kind = Token::Kind::charClass;
        if (i < p.size() && p[i] == '^') {
          token.negated = true;
          ++i;
        }
        for (;;) {
          if (i < p.size() && p[i] == ']' && !token.ranges.empty()) {
            ++i;
            break;
          }
          auto lo = classChar(p, i);
          if (!lo) return fail(lo.error());
          char32_t hi = *lo;
          if (p[i] == '-') {
            ++i;
            auto end = classChar(p, i);
            if (!end) return fail(end.error());
            hi = *end;
          }
          token.ranges.push_back({*lo, hi});
        }
        break;
      }
      default:
        token.kind = Token::Kind::byte;
        token.byte = p[i];
        ++i;
        break;
    }
    out.tokens_.push_back(std::move(token));
  }
  return out;
}

bool NamePattern::matches(std::string_view name) const {
  // A simulation of all match positions at once: live[j] says that the
  // first j tokens can match the name up to the current offset. A token
  // moves at most 4 bytes ahead, so five rows of offsets are enough.
  constexpr size_t kRows = 5;
  const size_t m = tokens_.size();
  std::array<std::vector<char>, kRows> rows;
  for (auto& row : rows) row.assign(m + 1, 0);
  rows[0][0] = 1;

  for (size_t i = 0;; ++i) {
    std::vector<char>& live = rows[i % kRows];
    for (size_t j = 0; j < m; ++j) {
      if (live[j] && tokens_[j].kind == Token::Kind::star) live[j + 1] = 1;
    }
    if (i == name.size()) return live[m] != 0;

    const auto [cp, len] = decodeRune(name, i);
    bool any = false;
    for (size_t j = 0; j < m; ++j) {
      if (!live[j]) continue;
      any = true;
      const Token& token = tokens_[j];
      switch (token.kind) {
        case Token::Kind::byte:
          if (name[i] == token.byte) rows[(i + 1) % kRows][j + 1] = 1;
          break;
        case Token::Kind::anyChar:
          if (cp != '/') rows[(i + len) % kRows][j + 1] = 1;
          break;
        case Token::Kind::star:
          if (name[i] != '/') rows[(i + 1) % kRows][j] = 1;
          break;
        case Token::Kind::charClass: {
          bool in = false;
          for (const Range& r : token.ranges) in = in || (r.lo <= cp && cp <= r.hi);
          if (in != token.negated) rows[(i + len) % kRows][j + 1] = 1;
          break;
        }
      }
    }
    live.assign(m + 1, 0);
    if (!any) {
      // Nothing is live here, but a multi-byte step may still land later.
      bool ahead = false;
      for (size_t k = 1; k < kRows && !ahead; ++k) {
        for (char c : rows[(i + k) % kRows]) ahead = ahead || c;
      }
      if (!ahead) return false;
    }
  }
}

}  // namespace vx::steps::docker
