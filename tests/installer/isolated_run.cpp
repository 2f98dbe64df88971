/*
 * Turns an IsolatedRun into a private run: runDir is bound over /run, and in the child, before
 * exec, the descriptor is moved to 3 and the group list, group and user are dropped.
 */
#include "tests/installer/isolated_run.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace vx::installertest {

IsolatedResult runIsolated(const IsolatedRun& run) {
  testkit::PrivateRun child{.argv = run.argv, .env = run.env, .unsetEnv = run.unsetEnv, .dir = run.dir};
  if (!run.runDir.empty()) child.binds.push_back({.source = run.runDir, .target = "/run"});
  child.beforeExec = [&run] {
    // dup2 onto the same number leaves the descriptor unchanged, so close-on-exec has to be
    // cleared by hand for it to survive exec.
    if (run.fd3 == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (run.fd3 >= 0 && ::dup2(run.fd3, 3) < 0) {
      testkit::failInChild("dup2 3");
    }
    if (run.uid != 0) {
      // Groups and gid go before setuid, which removes the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(run.gid) != 0 || ::setuid(run.uid) != 0) {
        testkit::failInChild("setuid");
      }
    }
  };
  return testkit::runPrivate(child);
}

}  // namespace vx::installertest
