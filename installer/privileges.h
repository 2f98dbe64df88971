// Privilege elevation: an operation that must run as root starts the
// installer again through sudo or su, sharing our terminal.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"

namespace vx::installer {

struct Elevation {
  // The installer ran again as root; the caller exits with `status`
  // (-1 when the child was ended by a signal).
  bool handled = false;
  int status = 0;
};

// Re-runs the command line (program path first) as root unless the
// effective user already is root.
Result<Elevation> elevatePrivileges(std::span<const std::string> commandLine);

// What elevation needs from the host; tests substitute their own.
struct ElevationHost {
  bool root = false;
  std::string osReleasePath = "/etc/os-release";
  std::function<Result<std::string>(const std::string&)> lookPath;
  // Runs the prepared command line (program first) on our terminal.
  std::function<Result<Elevation>(const std::vector<std::string>&, std::string_view label)> runElevated;
  Writer* output = nullptr;
};
ElevationHost systemElevationHost();
Result<Elevation> elevatePrivileges(std::span<const std::string> commandLine, const ElevationHost& host);

// True on distributions of the ALT Linux family (ID or ID_LIKE).
bool preferSu(const std::string& osReleasePath);

// Every element single-quoted for a POSIX shell, joined with spaces.
std::string shellCommand(std::span<const std::string> commandLine);

// Starts the program (an absolute path) with our standard streams and
// waits for it; "<label>: <cause>" when it cannot be started.
Result<Elevation> runElevatedCommand(const std::vector<std::string>& commandLine, std::string_view label);

}  // namespace vx::installer
