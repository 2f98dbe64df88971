// The hidden utility command "verify-offline-signature": checks a signed
// file by hand with a release key.
#pragma once

#include <span>
#include <string>

#include "core/io.h"

namespace vx::installer {

struct UtilityResult {
  bool handled = false;
  int status = 0;
};

// Handles the arguments (without the program name) when the first one names
// the utility command; messages go to `messages`. Statuses: 0 verified,
// 1 verification failed, 2 usage error.
UtilityResult runUtilityCommand(std::span<const std::string> args, Writer& messages);

}  // namespace vx::installer
