// The operation lock shared with the installer: an exclusive flock on one file.
#pragma once

#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace vx::updater {

// Opens the lock file (created with mode 0600) and locks it without waiting.
// The lock lasts while the returned descriptor stays open; an empty path
// means no lock and gives an empty descriptor. A lock held elsewhere fails
// with code SYSTEM_UPDATE_OPERATION_IN_PROGRESS.
Result<UniqueFd> acquireOperationLock(const std::string& path);

}  // namespace vx::updater
