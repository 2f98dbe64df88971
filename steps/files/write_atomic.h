// Replacing a file so that readers see the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::steps::files {

// Writes `data` to a fresh ".installer-*" file beside `path` (creating
// missing directories with mode 0755), gives it `mode`, flushes it to disk
// and renames it over `path`. The temporary file never outlives the call.
// Errors name `path`: "create directory for P: ...", "create temporary file
// for P: ...", "write temporary file for P: ...", "set permissions on
// temporary file for P: ...", "sync temporary file for P: ...", "close
// temporary file for P: ...", "replace P: ...".
Error writeAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vx::steps::files
