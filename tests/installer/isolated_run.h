// Runs a built program the way the shared runProgram cannot: as another
// user, or in a private mount namespace with its own /run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/testkit/private_mounts.h"

namespace vx::installertest {

struct IsolatedRun {
  // argv[0] is the program's path (absolute or relative to `dir`).
  std::vector<std::string> argv;
  // KEY=VALUE entries added to (or replacing in) the test's environment.
  std::vector<std::string> env;
  std::vector<std::string> unsetEnv;
  // Working directory; empty keeps the test's.
  std::string dir;
  // When set, the child runs in a private mount namespace with this
  // directory bound over /run, so the host's /run is never touched.
  std::string runDir;
  // Becomes the child's descriptor 3 when not negative.
  int fd3 = -1;
  // Runs the child as this user and group when not zero.
  uid_t uid = 0;
  gid_t gid = 0;
};

using IsolatedResult = testkit::PrivateResult;

// Standard input is the null device; both output streams are collected.
IsolatedResult runIsolated(const IsolatedRun& run);

}  // namespace vx::installertest
