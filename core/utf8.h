// Decoding of single UTF-8 sequences, strict as Go's: no overlong forms,
// no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace vx {

// The code point at s[i] and its length in bytes, or length 0 for an
// invalid or truncated sequence. i must be below s.size().
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);

}  // namespace vx
