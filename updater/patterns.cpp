/*
 * Matches product identifiers and release versions character by character, following the patterns
 * stated beside their declarations.
 */
#include "updater/patterns.h"

namespace vx::updater {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One number without leading zeros at the front of `s`; returns its length or 0.
size_t numberLength(std::string_view s) {
  if (s.empty() || !isDigit(s[0])) return 0;
  // A leading zero is a number on its own: for "v01.0.0" this returns 1, then "1" stands where "."
  // is required and the version fails.
  if (s[0] == '0') return 1;
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return n;
}

}  // namespace

bool isProductID(std::string_view s) {
  if (s.empty() || !isLowerAlnum(s[0])) return false;
  for (char c : s) {
    if (!isLowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isReleaseVersion(std::string_view s) {
  if (!s.starts_with('v')) return false;
  s.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    const size_t n = numberLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
    if (part < 2) {
      if (!s.starts_with('.')) return false;
      s.remove_prefix(1);
    }
  }
  // Trailing text, e.g. "v1.2.3-rc", is left over and fails here.
  return s.empty();
}

}  // namespace vx::updater
