// The operation lock shared with the update service: an exclusive,
// non-blocking flock on one lock file.
#pragma once

#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace vx::installer {

// Names an inherited descriptor of the lock file that the parent process
// has already locked for us.
inline constexpr const char* lockFdVariable = "PRODUCT_INSTALLER_LOCK_FD";

// The open lock file (or the adopted inherited descriptor). The lock lasts
// until the last descriptor of that open file is closed.
Result<UniqueFd> acquireInstallerLock(const std::string& path);

}  // namespace vx::installer
