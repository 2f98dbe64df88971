// Lexical path handling for names that come from documents and archives.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::validation {

// The shortest path equivalent to `path` by purely lexical processing:
// repeated slashes collapse, "." elements go, ".." removes the element
// before it (at the root it is dropped); no trailing slash except for "/".
// An empty path gives ".".
std::string cleanPath(std::string_view path);

// `name` joined below `base` and cleaned, provided the name cannot leave the
// base: it must not begin with "/" or a backslash, and cleaned it must not
// be ".", "..", or begin with "../". Error: "unsafe archive path: NAME".
Result<std::string> safeJoin(std::string_view base, std::string_view name);

}  // namespace vx::validation
