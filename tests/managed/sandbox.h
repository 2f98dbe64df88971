// The host paths of a managed installation, private to one test: the test
// runs again in a mount namespace of its own where each of those paths is
// an empty in-memory file system, so nothing reaches the real host.
#pragma once

#include <string>
#include <vector>

namespace vx::managedtest {

// The paths that get a fresh tmpfs in the sandbox.
extern const std::vector<std::string> kSandboxPaths;

// True in the copy of the test that runs inside the sandbox.
bool inSandbox();

// Outside: runs the current test again inside a new private mount namespace
// and checks that it passed there. Call it first in the test and return
// when it returns false:
//   if (!managedtest::enterSandbox()) return;
// Inside: mounts the tmpfs file systems, verifies every mount before
// anything is written (aborting the process otherwise) and returns true.
bool enterSandbox();

}  // namespace vx::managedtest
