// Path rules for paths that come from the configuration.
#pragma once

#include <string_view>

namespace vx::updater {

// Begins with "/", is not "/" itself, holds no backslash and is already clean.
bool isCleanAbsolutePath(std::string_view path);

// Non-empty, relative, free of backslashes, clean, and not climbing out with "..".
bool isSafeRelativeFile(std::string_view path);

}  // namespace vx::updater
