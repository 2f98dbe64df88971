// Reading and setting single keys of environment files (see env_lines.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::steps::files {

// Environment files and templates are configuration; anything bigger is
// refused rather than read.
inline constexpr size_t kMaxEnvFileSize = 8 * 1024 * 1024;

// The whole file, at most kMaxEnvFileSize bytes. Errors: "open P: ...",
// "read P: ...", "file is larger than 8388608 bytes".
Result<std::string> readEnvFile(const std::string& path);

// The raw value of the last assignment of `key`, or nullopt when the file
// has none. Errors: "invalid env key %q", "read env file P: <cause>" (a
// missing file included; the cause carries ENOENT then).
Result<std::optional<std::string>> envValue(const std::string& path, std::string_view key);

// Sets `key` to `value`: the first assignment is replaced in place, later
// ones dropped, a missing one appended; other lines are kept as they are,
// and the file is rewritten atomically with LF endings and `mode` (0 means
// 0600), its directory created when missing. Errors: "invalid env key %q",
// "env value for K contains a line break", "read env file P: ...", and
// those of writeAtomic.
Error setEnvValue(const std::string& path, std::string_view key, std::string_view value, mode_t mode = 0);

// True when the upper-cased key contains PASSWORD, SECRET, TOKEN or KEY.
bool isSecretKey(std::string_view key);

}  // namespace vx::steps::files
