// Value patterns of identifiers, versions and environment names.
#pragma once

#include <string_view>

namespace vx::updater {

// "^[a-z0-9][a-z0-9._-]*$": product identifiers and channel names.
bool isProductID(std::string_view s);
// "^v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$".
bool isReleaseVersion(std::string_view s);

}  // namespace vx::updater
