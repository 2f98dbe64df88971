/*
 * Runs the current gtest test a second time in a child process started with `unshare --mount
 * --propagation private`, passing the parent's mount-namespace link and a scratch directory
 * through environment variables; the child finds the variable set and takes the inside branch.
 * Inside, nothing is mounted unless the namespace link differs from the recorded one. Then a tmpfs
 * goes on the scratch directory, overlays with upper and work directories on it cover /etc and
 * /var/lib, and a tmpfs goes on each path in kSandboxPaths. Every mount is checked with statfs,
 * and any failure ends the child with exit code 99, which the parent reports as a failed test.
 */
#include "tests/managed/sandbox.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/testkit/run_program.h"
#include "tests/testkit/temp_dir.h"

namespace vx::managedtest {

namespace {

// Holds the parent's mount-namespace link; a non-empty value marks the run inside the sandbox.
constexpr const char* kSandboxVariable = "VX_MANAGED_SANDBOX";
// Names the parent's temporary directory, which the child uses only as a mount point.
constexpr const char* kScratchVariable = "VX_MANAGED_SCRATCH";
// Compared with statfs f_type to confirm that a mount actually took effect.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kOverlayMagic = 0x794c7630;

// The error_code overload does not throw, so an unreadable link yields an empty string, which
// enterSandbox treats as a failure.
std::string readLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Flushes stderr first because _exit skips stdio flushing, destructors and atexit handlers, so no
// gtest teardown runs in a half-built sandbox.
[[noreturn]] void abortSandbox(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(99);
}

// Returns 0 on failure, which matches neither magic value, so a missing path fails every check.
long fsType(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.f_type);
}

// Every mount is nosuid and nodev; the error text carries the type, target and errno.
void mountOrAbort(const char* source, const std::string& target, const char* type, const std::string& options) {
  if (::mount(source, target.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    abortSandbox("mount " + std::string(type) + " on " + target + ": " + std::strerror(errno));
  }
}

}  // namespace

// Paths under /etc and /var/lib get their mount points created in the overlays' upper layers; /opt
// and /run are covered directly.
const std::vector<std::string> kSandboxPaths = {"/opt",
                                                "/etc/vexidor",
                                                "/etc/vexidor-updater",
                                                "/etc/systemd/system",
                                                "/var/lib/vexidor-installer",
                                                "/var/lib/vexidor-updater",
                                                "/run"};

// Unset and empty both count as outside.
bool inSandbox() {
  const char* value = std::getenv(kSandboxVariable);
  return value && *value;
}

bool enterSandbox() {
  // Must be called from a running test body, because test is dereferenced outside the sandbox.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!inSandbox()) {
    const std::string self = readLink("/proc/self/exe");
    // Selects only this test in the child, e.g. "--gtest_filter=Suite.Name".
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    // An empty directory that only serves as a mount point inside.
    testkit::TempDir scratch;
    testkit::ProgramResult r = testkit::runProgram({
        .program = "unshare",
        .args = {"--mount", "--propagation", "private", self, "--gtest_filter=" + filter},
        .env = {std::string(kSandboxVariable) + "=" + readLink("/proc/self/ns/mnt"),
                std::string(kScratchVariable) + "=" + scratch.path()},
        .timeout = std::chrono::minutes(5),
    });
    // Covers both an abortSandbox exit (99) and an ordinary test failure inside, with the child's
    // output attached.
    EXPECT_EQ(r.exitCode, 0) << "the test failed inside its sandbox:\n" << r.out << r.err;
    // The test already ran in the child, so the caller must return.
    return false;
  }

  // Never touch a host path unless the namespace is surely our own.
  const std::string hostNamespace = std::getenv(kSandboxVariable);
  const std::string ownNamespace = readLink("/proc/self/ns/mnt");
  // If unshare had not created a new namespace, the link would equal the parent's, and any mount
  // would then change the host.
  if (ownNamespace.empty() || ownNamespace == hostNamespace) abortSandbox("not in a private mount namespace");

  // /etc and /var/lib get a writable layer in memory first, so that the
  // mount points below them exist only in this namespace.
  const char* scratchValue = std::getenv(kScratchVariable);
  const std::string scratch = scratchValue ? scratchValue : "";
  // Only an absolute path is accepted before anything is mounted.
  if (scratch.empty() || scratch.front() != '/') abortSandbox("no scratch directory");
  // Keeps the overlays' upper and work directories in memory rather than in the host directory
  // below.
  mountOrAbort("tmpfs", scratch, "tmpfs", "mode=0700");
  if (fsType(scratch) != kTmpfsMagic) abortSandbox(scratch + " is not a tmpfs");
  // Creates etc-upper, etc-work, var-lib-upper and var-lib-work; overlayfs needs each work
  // directory on the same file system as its upper directory.
  for (const char* layer : {"etc", "var-lib"}) {
    for (const char* part : {"upper", "work"}) {
      const std::string dir = scratch + "/" + layer + "-" + part;
      if (::mkdir(dir.c_str(), 0755) != 0) abortSandbox("mkdir " + dir);
    }
  }
  // The host /etc is the lower layer, so reads see host files while writes land in etc-upper.
  mountOrAbort("overlay", "/etc", "overlay",
               "lowerdir=/etc,upperdir=" + scratch + "/etc-upper,workdir=" + scratch + "/etc-work");
  mountOrAbort("overlay", "/var/lib", "overlay",
               "lowerdir=/var/lib,upperdir=" + scratch + "/var-lib-upper,workdir=" + scratch + "/var-lib-work");
  if (fsType("/etc") != kOverlayMagic || fsType("/var/lib") != kOverlayMagic) abortSandbox("overlays missing");
  for (const std::string& path : kSandboxPaths) {
    std::error_code ec;
    // The error is ignored: the directory may already exist, and if it cannot be made, the mount
    // below aborts.
    std::filesystem::create_directories(path, ec);
    mountOrAbort("tmpfs", path, "tmpfs", "mode=0755");
  }
  // Every path is checked once all mounts are done, before the test writes anything.
  for (const std::string& path : kSandboxPaths) {
    if (fsType(path) != kTmpfsMagic) abortSandbox(path + " is not a tmpfs");
  }
  // Services that the installer's fakes start outlive their parents; as a
  // subreaper this process inherits them and can end and reap them by pid.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) abortSandbox("subreaper");
  return true;
}

}  // namespace vx::managedtest
