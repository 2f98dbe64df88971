// PEM armour: base64 data between "-----BEGIN TYPE-----" and
// "-----END TYPE-----" lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::release {

struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed block of `text`. Text around blocks is ignored; a
// malformed candidate (unterminated, mismatched END type, bad base64) is
// skipped and the search goes on after its BEGIN line. Header lines
// ("Name: value") between BEGIN and the data are skipped.
std::optional<PemBlock> firstPemBlock(std::string_view text);

}  // namespace vx::release
