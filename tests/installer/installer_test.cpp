// The built vexidor-installer as a process: its command line, exit statuses
// and the texts it prints.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "tests/installer/isolated_run.h"
#include "tests/testkit/run_program.h"
#include "tests/testkit/temp_dir.h"

namespace vx {
namespace {

using installertest::IsolatedResult;
using installertest::IsolatedRun;
using installertest::runIsolated;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string installer = VX_BIN_DIR "/vexidor-installer";
// Used as both uid and gid for children that must run without root.
const uid_t nobody = 65534;

// The exact stderr text of a run that finds the operation lock held, shared by the lock tests.
const char* const inProgress =
    "Ошибка: UPDATE_OPERATION_IN_PROGRESS: another installer or updater operation is running\n";

// The installer in a folder that any user may enter: the build tree may sit
// below one that only root can.
struct PublicInstaller {
  testkit::TempDir dir;
  std::string path = dir.join("vexidor-installer");
  // The 0755 temp directory lets children running as nobody reach and execute the copy.
  PublicInstaller() {
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::copy_file(installer, path);
  }
};
const PublicInstaller& publicInstaller() {
  // A function-local static builds the copy once, on first use, and keeps it for the rest of the
  // process.
  static const PublicInstaller copy;
  return copy;
}

// The installer with its own /run, as another user, or with descriptor 3.
IsolatedResult runInstaller(std::vector<std::string> args, IsolatedRun run) {
  // argv is always replaced by the public copy plus args, so any argv the caller set in run is
  // dropped.
  run.argv = {publicInstaller().path};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return runIsolated(run);
}

// Runs the build-tree binary directly, with no private /run and no user change; used only where
// the expected output depends on options alone.
testkit::ProgramResult runPlain(std::vector<std::string> args) {
  return testkit::runProgram({.program = installer, .args = std::move(args)});
}

// A directory that stands in for /run, with the operation lock file in it.
struct RunDir {
  testkit::TempDir dir;
  // runIsolated binds this directory over /run, so the child finds this file inside its /run.
  std::string lock = dir.join("vexidor-installer.lock");

  // Locks the file as another installer or the update service would.
  UniqueFd hold() const {
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // LOCK_NB makes a lock that is already taken fail the EXPECT instead of blocking the test.
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    // The flock lasts while the returned descriptor stays open, so callers keep it in a local for
    // the whole run.
    return fd;
  }
};

// A world-readable directory of fake programs for a child that runs as nobody.
struct ScriptBin {
  testkit::TempDir dir;
  // 0755 lets a child running as nobody search the directory and run the scripts in it.
  ScriptBin() { ::chmod(dir.path().c_str(), 0755); }
  void add(const std::string& name, const std::string& script) const {
    dir.write(name, "#!/bin/sh\n" + script, 0755);
  }
  // The child's PATH is this directory alone, so any command not added here is absent for it.
  std::string pathEnv() const { return "PATH=" + dir.path(); }
};

TEST(InstallerProgram, VersionAndProtocol) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Both one- and two-dash spellings work, and when --protocol-version comes before --version only
  // the version is printed.
  const Case cases[] = {
      {{"--version"}, "v1.2.6\n"},
      {{"-version"}, "v1.2.6\n"},
      {{"--protocol-version"}, "1\n"},
      {{"--protocol-version", "--version"}, "v1.2.6\n"},
  };
  for (const Case& c : cases) {
    testkit::ProgramResult r = runPlain(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(InstallerProgram, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--operation", "upgrade"},
       "Ошибка: unsupported installer operation \"upgrade\"; expected one of: install, update, uninstall, "
       "preflight, apply, health, rollback\n"},
      {{"--yes", "extra"}, "Ошибка: unexpected arguments: [extra]\n"},
  };
  for (const Case& c : cases) {
    testkit::ProgramResult r = runPlain(c.args);
    // Bad options exit with 2 and leave stdout empty.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  for (const char* arg : {"--help", "--no-such-option"}) {
    testkit::ProgramResult r = runPlain({arg});
    EXPECT_EQ(r.exitCode, 2) << arg;
    // The usage text comes first, so only a newline followed by the error prefix is checked.
    EXPECT_THAT(r.err, HasSubstr("\nОшибка: ")) << arg;
    EXPECT_EQ(r.out, "");
  }
}

TEST(InstallerProgram, NonInteractiveRunNeedsYes) {
  RunDir run;
  // With no --yes and stdin on the null device, the run is refused with exit 1 and no output.
  IsolatedResult r = runInstaller({"--operation", "health"}, {.runDir = run.dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Ошибка: non-interactive operation requires --yes\n");
  EXPECT_EQ(r.out, "");
}

TEST(InstallerProgram, DryRunNeitherElevatesNorLocks) {
  RunDir run;
  // The lock is held and the fake sudo would print and exit 9, so exit 0 with no "sudo" in the
  // output shows that a dry run took neither the lock nor elevation.
  UniqueFd held = run.hold();
  ScriptBin bin;
  bin.add("sudo", "echo sudo was run\nexit 9\n");
  IsolatedResult r = runInstaller({"--dry-run", "--operation", "install"},
                                 {.env = {bin.pathEnv()}, .dir = bin.dir.path(), .runDir = run.dir.path(),
                                  .uid = nobody, .gid = nobody});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("Vexidor v1.2.6 — операция install\n"
                                "1. Проверка операционной системы — Проверяем, что установщик запущен на Linux.\n"
                                "2. Проверка архитектуры — Проверяем архитектуру сервера.\n"
                                "3. Проверка системных компонентов — Проверяем наличие необходимых команд.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("sudo")));
}

TEST(InstallerProgram, ElevationRerunsThroughSudo) {
  const std::string notice = "Для установки необходимы системные права. Запрашиваем sudo…\n";
  struct Case {
    const char* name;
    const char* sudo;  // none when null
    int status;
    std::string out;
    std::string err;
  };
  // The fake sudo echoes its arguments, so the output shows the re-run command: sudo, --, the
  // absolute path and the original options.
  const Case cases[] = {
      {"child status is passed on", "echo sudo \"$@\"\nexit 3\n", 3,
       notice + "sudo -- " + publicInstaller().path + " --operation install --yes\n", ""},
      {"child ended by a signal", "kill -TERM $$\n", 255, notice, ""},
      {"no way to elevate", nullptr, 1, "",
       "Ошибка: installation requires root privileges, but neither sudo nor su is available\n"},
  };
  for (const Case& c : cases) {
    RunDir run;
    ScriptBin bin;
    if (c.sudo) bin.add("sudo", c.sudo);
    // Started by a relative path, re-run by its absolute one.
    IsolatedRun program{.argv = {"./vexidor-installer", "--operation", "install", "--yes"},
                       .env = {bin.pathEnv()},
                       .dir = publicInstaller().dir.path(),
                       .runDir = run.dir.path(),
                       .uid = nobody,
                       .gid = nobody};
    IsolatedResult r = runIsolated(program);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(InstallerProgram, LockHeldElsewhereFailsAtOnce) {
  RunDir run;
  UniqueFd held = run.hold();
  // The test process holds the lock, so a normal run exits 1 with only the in-progress line.
  IsolatedResult r = runInstaller({"--operation", "health", "--yes"}, {.runDir = run.dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, inProgress);
  EXPECT_EQ(r.out, "");
}

TEST(InstallerProgram, ManagedRunsAndInheritedLock) {
  // Every run below fails at its first missing command, after the lock.
  ScriptBin empty;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool passLock;
    std::string errPrefix;
  };
  // With the lock always held, managed mode skips the lock and descriptor 3 is adopted, so both go
  // on to the missing-command error. Descriptor 2 is stderr rather than a lock, so it is refused.
  // An unmanaged run finds the lock held.
  const Case cases[] = {
      {"managed protocol-1 run takes no lock", {"VEXIDOR_MANAGED_INSTALL=1"}, false, "Ошибка: run step "},
      {"inherited descriptor is adopted", {"PRODUCT_INSTALLER_LOCK_FD=3"}, true, "Ошибка: run step "},
      {"managed run with a descriptor uses it",
       {"VEXIDOR_MANAGED_INSTALL=1", "PRODUCT_INSTALLER_LOCK_FD=2"},
       false,
       "Ошибка: inherited installer lock descriptor is invalid\n"},
      {"unmanaged run finds the lock held", {"VEXIDOR_MANAGED_INSTALL=0"}, false, inProgress},
  };
  for (const Case& c : cases) {
    RunDir run;
    UniqueFd held = run.hold();
    // fd3 is the held lock only where passLock is set; -1 leaves descriptor 3 unset in the child.
    IsolatedRun program{.env = c.env, .runDir = run.dir.path(), .fd3 = c.passLock ? held.get() : -1};
    // An empty PATH directory makes every command lookup fail, which ends any run that gets past
    // the lock.
    program.env.push_back(empty.pathEnv());
    IsolatedResult r = runInstaller({"--operation", "preflight", "--yes"}, program);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, StartsWith(c.errPrefix)) << c.name;
  }
}

// Keys and signatures made with the openssl command line.
struct Signed {
  testkit::TempDir dir;
  std::string key = dir.join("release.pub");
  std::string rsaKey = dir.join("rsa.pub");
  std::string input = dir.write("bundle.json", "{\"version\":\"v1.2.6\"}\n");
  std::string tampered = dir.write("tampered.json", "{\"version\":\"v1.2.7\"}\n");
  std::string signature = dir.join("bundle.json.sig");

  Signed() {
    // The checks run as nobody.
    ::chmod(dir.path().c_str(), 0755);
    // The Ed25519 private key is turned into a public key. The raw input is signed with it, and
    // the signature is base64-encoded on a single line (-A) to form the signature file.
    openssl({"genpkey", "-algorithm", "ed25519", "-out", dir.join("release.key")});
    openssl({"pkey", "-in", dir.join("release.key"), "-pubout", "-out", key});
    openssl({"pkeyutl", "-sign", "-rawin", "-inkey", dir.join("release.key"), "-in", input, "-out",
             dir.join("sig.bin")});
    openssl({"base64", "-A", "-in", dir.join("sig.bin"), "-out", signature});
    // An RSA public key, used only to show that keys other than Ed25519 are refused.
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir.join("rsa.key")});
    openssl({"pkey", "-in", dir.join("rsa.key"), "-pubout", "-out", rsaKey});
    // 0644 lets the checks, which run as nobody, read both public keys and the signature.
    for (const std::string& path : {key, rsaKey, signature}) ::chmod(path.c_str(), 0644);
  }

  static void openssl(std::vector<std::string> args) {
    testkit::ProgramResult r = testkit::runProgram({.program = "openssl", .args = std::move(args)});
    // Fails the test with openssl's stderr when any step exits non-zero.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

TEST(InstallerProgram, VerifyOfflineSignature) {
  Signed s;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A missing option exits with 2, a failed verification with 1, and these messages carry no
  // "Ошибка: " prefix.
  const Case cases[] = {
      {"valid", {"--key", s.key, "--input", s.input, "--signature", s.signature}, 0, ""},
      {"tampered input",
       {"-key", s.key, "-input", s.tampered, "-signature", s.signature},
       1,
       "verify offline signature: Ed25519 signature verification failed for " + s.signature + "\n"},
      {"missing signature option",
       {"--key", s.key, "--input", s.input},
       2,
       "verify offline signature: --key, --input and --signature are required\n"},
      {"RSA key",
       {"--key", s.rsaKey, "--input", s.input, "--signature", s.signature},
       1,
       "verify offline signature: public key " + s.rsaKey + " is not Ed25519\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"verify-offline-signature"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Works for any user and ignores the installer's own options.
    IsolatedResult r = runInstaller(args, {.uid = nobody, .gid = nobody});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
}  // namespace vx
