// SHA-256 digests of files.
#pragma once

#include <string>

#include "core/error.h"

namespace vx::protocol {

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in large
// chunks so that memory stays flat whatever the size. Open and read errors
// are returned as they are ("open P: ...", "read P: ...").
Result<std::string> fileSHA256(const std::string& path);

}  // namespace vx::protocol
