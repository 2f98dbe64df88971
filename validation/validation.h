// Checks of values that come from operators and configuration files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::validation {

// A name usable as an environment variable: [A-Za-z_][A-Za-z0-9_]*.
// Error: "environment variable name "X" is invalid".
Error environmentName(std::string_view name);

// A TCP port, 1 to 65535, written in decimal with optional white space
// around it. Error: "port must be a number from 1 to 65535".
Result<int> port(std::string_view value);

// The absolute, lexically cleaned form of `path`, which must name a
// directory (links followed). `label` names the path in messages
// ("directory" when empty): "resolve L: ...", "inspect L: ...",
// "L is not a directory: /abs".
Result<std::string> existingDirectory(std::string_view label, const std::string& path);

}  // namespace vx::validation
