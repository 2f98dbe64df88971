// Runs a built program in a private mount namespace where the host's fixed
// paths the installer touches are empty in-memory directories.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vx::producttest {

struct PrivateRun {
  // argv[0] is the program's absolute path.
  std::vector<std::string> argv;
  // KEY=VALUE entries added to (or replacing in) the test's environment.
  std::vector<std::string> env;
  // Working directory; empty keeps the test's.
  std::string dir;
  // Each gets a fresh tmpfs in the child's namespace only.
  std::vector<std::string> tmpfs = {"/run", "/opt", "/var/lib"};
  // The child and its process group are killed after this long.
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

struct PrivateResult {
  // Exit status, or 128 + the signal that ended it.
  int status = -1;
  std::string out;
  std::string err;
  bool killed = false;
};

// Standard input is the null device; both output streams are collected.
PrivateResult runPrivate(const PrivateRun& run);

}  // namespace vx::producttest
