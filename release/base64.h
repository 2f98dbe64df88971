// Standard base64 (RFC 4648 alphabet, with padding), decoded strictly.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::release {

// Decodes standard padded base64. Line breaks (\r, \n) anywhere are skipped;
// any other byte outside the alphabet, missing or misplaced padding, or data
// after the padding fails with "illegal base64 data at input byte N".
// Unused low bits of the last character are not checked.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace vx::release
