/*
 * Pattern checks for string values in the release documents; each one matches the whole string,
 * never just a prefix.
 */
#include "protocol/documents.h"

namespace vx::protocol {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// "0" or a number without a leading zero; advances `s` past it.
bool consumeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  // Digits are counted, never converted, so a run of any length passes; "" and "01" fail.
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  s.remove_prefix(n);
  return true;
}

}  // namespace

bool isProductName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = isDigit(c) || (c >= 'a' && c <= 'z');
    // The first character must be a lower-case letter or digit; later ones may also be '.', '_' or
    // '-'. Upper case always fails.
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

bool isReleaseVersion(std::string_view s) {
  if (!s.starts_with('v')) return false;
  s.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (!s.starts_with('.')) return false;
      s.remove_prefix(1);
    }
    if (!consumeNumber(s)) return false;
  }
  return s.empty();
}

bool isFileDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// substr(7) skips the seven characters of "sha256:".
bool isImageDigest(std::string_view s) { return s.starts_with("sha256:") && isFileDigest(s.substr(7)); }

}  // namespace vx::protocol
