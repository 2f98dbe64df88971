// Runs a built program where the host's fixed paths are replaced by test
// directories: in a private mount namespace with its own binds and tmpfs
// mounts, so the host's /run, /opt and friends are never touched.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::testkit {

struct PrivateRun {
  // argv[0] is the program's path (absolute or relative to `dir`).
  std::vector<std::string> argv;
  // KEY=VALUE entries added to (or replacing in) the test's environment,
  // and names removed from what the test passes on.
  std::vector<std::string> env;
  std::vector<std::string> unsetEnv;
  // Working directory; empty keeps the test's.
  std::string dir;
  struct Bind {
    std::string source;
    std::string target;
  };
  std::vector<Bind> binds;
  // Each gets a fresh tmpfs.
  std::vector<std::string> tmpfs;
  // Runs in the child after the mounts and the change of directory, right
  // before exec; reports a failure through failInChild.
  std::function<void()> beforeExec;
  // When set, the child and its process group are killed after this long.
  std::optional<std::chrono::milliseconds> limit;
};

struct PrivateResult {
  // Exit status, or 128 + the signal that ended it.
  int status = -1;
  std::string out;
  std::string err;
  bool killed = false;
};

// Standard input is the null device; both output streams are collected.
// Without binds or tmpfs mounts the child shares the test's mounts.
PrivateResult runPrivate(const PrivateRun& run);

// Between fork and exec: writes "what: <errno text>" to standard error and
// exits with 127.
[[noreturn]] void failInChild(const char* what);

}  // namespace vx::testkit
