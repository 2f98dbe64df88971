/*
 * Decodes standard base64 strictly using a 256-entry lookup table built at compile time from the
 * alphabet. decodeBase64 gathers four 6-bit values per quantum, skipping line breaks, then packs
 * them into 24 bits and emits one to three bytes. Padding ends the input: after it only line
 * breaks may follow.
 */
#include "release/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vx::release {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t invalid = 0xff;

// Every byte outside the alphabet, '=' and line breaks included, maps to invalid; the decoder
// handles those cases after the lookup.
constexpr std::array<uint8_t, 256> decodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(invalid);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> decodeMap = decodeTable();

Error corruptAt(size_t offset) { return Error::make(fmt::format("illegal base64 data at input byte {}", offset)); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Works quantum by quantum (four characters, three bytes); offsets in errors
// count bytes of the input, line breaks included.
Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> quantum{};
    size_t have = 0;  // characters of the current quantum
    bool padded = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        // Input ended mid-quantum. The offset points at the quantum's first character: for
        // "Zm9vYg", si is 6 and have is 2, giving 4.
        return fail(corruptAt(si - have));
      }
      const char in = src[si++];
      const uint8_t value = decodeMap[static_cast<unsigned char>(in)];
      if (value != invalid) {
        quantum[have++] = value;
        continue;
      }
      if (isLineBreak(in)) continue;
      // Padding needs at least two data characters first, so "Z===" fails at byte 1.
      if (in != '=' || have < 2) return fail(corruptAt(si - 1));
      if (have == 2) {
        // "==" closes a quantum of two characters.
        while (si < src.size() && isLineBreak(src[si])) ++si;
        // A lone '=' at the end: "Zg=" fails at 3, the input length.
        if (si == src.size()) return fail(corruptAt(src.size()));
        if (src[si] != '=') return fail(corruptAt(si - 1));
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      // Only line breaks may follow padding, so "Zg==Zg==" fails at byte 4.
      if (si < src.size()) return fail(corruptAt(si));
      padded = true;
      break;
    }
    // For "Zg==", the values 25 and 32 put the bits 01100110 in the top byte, which is "f".
    const uint32_t bits = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 |
                          uint32_t{quantum[3]};
    out.push_back(static_cast<char>(bits >> 16));
    // Two data characters yield one byte, three yield two, and four yield three.
    if (have >= 3) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (have == 4) out.push_back(static_cast<char>(bits & 0xff));
    if (padded) return out;
  }
}

}  // namespace vx::release
