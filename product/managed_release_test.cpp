/*
 * Tests the managed-release steps and helpers against a temporary host tree. Host builds a
 * delivery, a ManagedLayout rooted in the temporary directory and a runner whose command lines can
 * be read back per program, and it clears the two environment variables the code reads. Each test
 * builds its own Host, runs one step or helper, then checks recorded commands, link targets and
 * file contents. The recovery tests also start an HTTP server and point the old release's port
 * settings at it, so the health wait after a rollback can pass.
 */
#include "product/managed_release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "product/compose_fake_test.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/host_runner.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the link's target as stored, without resolving it; for a missing path or a non-link the
// error code is swallowed and the result is an empty string.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

using testkit::HostRunner;

// A host in a temporary directory with a delivery and the managed layout.
struct Host {
  testkit::TempDir dir;
  // Every layout path is moved under the temporary directory, so nothing touches the real /opt or
  // /etc; updaterRoot still lies inside installRoot, as in the defaults.
  ManagedLayout layout{.installRoot = dir.join("opt/vexidor"),
                       .configRoot = dir.join("etc/vexidor"),
                       .updaterRoot = dir.join("opt/vexidor/updater"),
                       .updaterConfig = dir.join("etc/vexidor-updater/config-v2.json"),
                       .updaterUnit = dir.join("etc/systemd/system/vexidor-updater.service"),
                       .updaterSocket = dir.join("run/vexidor-updater/updater.sock"),
                       .journal = dir.join("var/lib/vexidor-installer/operation.json")};
  std::string delivery = dir.join("delivery");
  // Command lines are read back per program through linesOf; rm, install and cp visibly act on the
  // tree, since the tests read the copied files afterwards.
  std::shared_ptr<HostRunner> runner = std::make_shared<HostRunner>(std::vector<std::string>{"systemctl", "docker"});
  Config config;
  testkit::ScopedEnv env;

  Host() {
    // The delivery carries a hidden file to prove the copy includes dot entries, a delivery copy
    // of server.env that staging must leave untouched, and the updater binary and registration
    // files that activation installs.
    dir.write("delivery/release.json", "{\"version\": \"v2.0.0\"}\n");
    dir.write("delivery/.hidden", "kept");
    dir.write("delivery/config/server.env", "delivery copy\n");
    dir.write("delivery/bin/vexidor-updater", "updater v2", 0755);
    dir.write("delivery/updater/config.json", "{\"config\": 2}\n");
    dir.write("delivery/updater/vexidor-updater.service", "[Unit]\n");
    config.root = delivery;
    config.runner = runner;
    // Starts each test outside the update service and with no release digest override; tests that
    // need either set it through env.
    env.unset("PRODUCT_INSTALLER_LOCK_FD").unset("PRODUCT_UPDATE_RELEASE_DIGEST");
  }
  // The managed directory of a version, e.g. v2.0.0 gives installRoot + "/releases/v2.0.0".
  std::string managed(const std::string& version = "v2.0.0") const {
    return layout.installRoot + "/releases/" + version;
  }
  // Writes the three persistent settings files; staging fails without server.env, as
  // NeedsAnInstalledHost shows.
  void persistSettings() const {
    for (const char* name : {"server.env", "client.env", "rudovo.env"}) {
      dir.write(std::string("etc/vexidor/") + name, std::string("persistent ") + name + "\n");
    }
  }
  // Runs the staging step into managed() and, when asked, hands back what it printed.
  Error stage(std::string* output = nullptr) {
    StringWriter out;
    Error err = stageManagedReleaseStep(config, managed(), layout).run(Context::background(), out);
    if (output) *output = out.str();
    return err;
  }
};

// A leftover from an interrupted copy must disappear: staging removes the target, recreates it and
// copies the delivery's contents through "/." so dot files come along.
TEST(StageManagedRelease, CopiesTheDeliveryAndLinksTheSettings) {
  Host host;
  host.persistSettings();
  host.dir.write("opt/vexidor/releases/v2.0.0/stale", "from an interrupted copy");
  ASSERT_TRUE(host.stage().ok());
  const std::string t = host.managed();
  EXPECT_THAT(host.runner->linesOf("rm"), ElementsAre("rm -rf -- " + t));
  EXPECT_THAT(host.runner->linesOf("install"), ElementsAre("install -d -m 0755 " + t));
  EXPECT_THAT(host.runner->linesOf("cp"), ElementsAre("cp -a -- " + host.delivery + "/. " + t));
  EXPECT_FALSE(pathExists(t + "/stale"));
  EXPECT_EQ(testkit::readFile(t + "/.hidden"), "kept");
  // Each settings file in the release becomes a link to the persistent copy with no .new left from
  // the swap, while the delivery's own server.env keeps its content.
  for (const char* name : {"server.env", "client.env", "rudovo.env"}) {
    EXPECT_EQ(linkTarget(t + "/config/" + name), host.layout.configRoot + "/" + name) << name;
    EXPECT_FALSE(pathExists(t + "/config/" + name + ".new")) << name;
  }
  EXPECT_EQ(testkit::readFile(host.delivery + "/config/server.env"), "delivery copy\n");
}

// With config.root naming the managed release, even with a trailing slash, staging skips removal
// and copying and only relinks; the stray client.env.new does not block the swap.
TEST(StageManagedRelease, RunFromTheManagedReleaseOnlyRelinks) {
  Host host;
  host.persistSettings();
  host.dir.write("opt/vexidor/releases/v2.0.0/config/server.env", "regular file\n");
  host.dir.write("opt/vexidor/releases/v2.0.0/config/client.env.new", "stray leftover\n");
  host.config.root = host.managed() + "/";
  ASSERT_TRUE(host.stage().ok());
  EXPECT_THAT(host.runner->linesOf("rm"), IsEmpty());
  EXPECT_THAT(host.runner->linesOf("cp"), IsEmpty());
  // readFile follows the new link, so the persistent content proves the regular server.env was
  // replaced.
  EXPECT_EQ(testkit::readFile(host.managed() + "/config/server.env"), "persistent server.env\n");
  EXPECT_EQ(linkTarget(host.managed() + "/config/client.env"), host.layout.configRoot + "/client.env");
}

// When current already points at the target directory, staging refuses before removing anything,
// so the active release's files survive.
TEST(StageManagedRelease, RefusesTheActiveRelease) {
  Host host;
  host.persistSettings();
  host.dir.write("opt/vexidor/releases/v2.0.0/release.json", "active");
  ASSERT_EQ(::symlink(host.managed().c_str(), (host.layout.installRoot + "/current").c_str()), 0);
  EXPECT_EQ(host.stage().message(), "target release is already active");
  EXPECT_THAT(host.runner->linesOf("rm"), IsEmpty());
  EXPECT_EQ(testkit::readFile(host.managed() + "/release.json"), "active");
}

// Without persistent settings staging fails, but only after the copy has run once, so the check
// comes after copying.
TEST(StageManagedRelease, NeedsAnInstalledHost) {
  Host host;
  Error err = host.stage();
  EXPECT_EQ(err.message(), "persistent configuration " + host.layout.configRoot +
                               "/server.env is unavailable; run install before update");
  EXPECT_THAT(host.runner->linesOf("cp"), ::testing::SizeIs(1));
}

// A lock descriptor in the environment marks a run under the update service: activation still
// switches both links and installs the versioned binary and config, but writes no unit and calls
// no systemctl, printing a notice instead.
TEST(ActivateManagedRelease, UnderTheUpdateServiceLeavesTheRestartToIt) {
  Host host;
  host.env.set("PRODUCT_INSTALLER_LOCK_FD", "3");
  // A stray current.new must not stop the link swap.
  host.dir.write("opt/vexidor/updater/current.new", "stray leftover");
  StringWriter out;
  Error err = activateManagedReleaseStep(host.config, "v2.0.0", newPaths(host.delivery), host.layout)
                  .run(Context::background(), out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.str(), "Updater будет перезапущен systemd после завершения автоматической операции\n");
  EXPECT_EQ(linkTarget(host.layout.updaterRoot + "/current"), host.layout.updaterRoot + "/releases/v2.0.0");
  // The application link targets the release root passed in, here the delivery itself.
  EXPECT_EQ(linkTarget(host.layout.installRoot + "/current"), host.delivery);
  EXPECT_EQ(testkit::readFile(host.layout.updaterRoot + "/releases/v2.0.0/vexidor-updater"), "updater v2");
  EXPECT_EQ(testkit::readFile(host.layout.updaterConfig), "{\"config\": 2}\n");
  EXPECT_FALSE(pathExists(host.layout.updaterUnit));
  EXPECT_THAT(host.runner->linesOf("systemctl"), IsEmpty());
}

// Outside the update service activation installs the unit, reloads, enables and restarts the
// service, then polls the status endpoint on the service socket; one 200 reply is enough.
TEST(ActivateManagedRelease, RestartsTheServiceAndWaitsForIt) {
  Host host;
  std::filesystem::create_directories(host.dir.join("run/vexidor-updater"));
  testkit::HttpServer service({.unixSocket = host.layout.updaterSocket});
  service.handle("GET", "/v1/status", testkit::HttpReply::text(200, "{}"));
  StringWriter out;
  Error err = activateManagedReleaseStep(host.config, "v2.0.0", newPaths(host.delivery), host.layout)
                  .run(Context::background(), out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(testkit::readFile(host.layout.updaterUnit), "[Unit]\n");
  EXPECT_THAT(host.runner->linesOf("systemctl"),
              ElementsAre("systemctl daemon-reload", "systemctl enable vexidor-updater.service",
                          "systemctl restart vexidor-updater.service"));
  EXPECT_EQ(service.requests().size(), 1u);
}

// Without bin/vexidor-updater releaseBinary falls back to dist/bin, whose read fails; the error
// arrives before the application's current link exists.
TEST(ActivateManagedRelease, MissingBinaryStopsBeforeAnySwitch) {
  Host host;
  std::filesystem::remove(host.delivery + "/bin/vexidor-updater");
  StringWriter out;
  Error err = activateManagedReleaseStep(host.config, "v2.0.0", newPaths(host.delivery), host.layout)
                  .run(Context::background(), out);
  const std::string binary = host.delivery + "/dist/bin/vexidor-updater";
  EXPECT_EQ(err.message(),
            "install versioned updater: read " + binary + ": open " + binary + ": no such file or directory");
  EXPECT_FALSE(pathExists(host.layout.installRoot + "/current"));
}

// Bootstrap names the versioned directory protocol-3 rather than after the version, switches the
// updater link and copies the binary, then fails at registration; rfind with position 0 tests for
// a prefix.
TEST(BootstrapUpdater, SwitchesTheVersionedBinaryBeforeRegistering) {
  Host host;
  StringWriter out;
  // The release has no registration files, so the registration itself fails.
  Error err = bootstrapUpdaterStep(host.config, "v2.0.0", host.layout).run(Context::background(), out);
  EXPECT_EQ(err.message().rfind("load updater config: ", 0), std::string::npos) << err.message();
  EXPECT_EQ(err.message().rfind("load release layout: ", 0), 0u) << err.message();
  EXPECT_EQ(linkTarget(host.layout.updaterRoot + "/current"), host.layout.updaterRoot + "/releases/protocol-3");
  EXPECT_EQ(testkit::readFile(host.layout.updaterRoot + "/releases/protocol-3/vexidor-updater"), "updater v2");
}

// The identity joins the version, the digest of release.json and the release digest from the
// environment with colons; with the variable unset the last part is empty, so the policy suffix
// follows a double colon.
TEST(UpdateIdentity, VersionDigestAndReleaseDigest) {
  Host host;
  host.dir.write("delivery/release.json", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(updateIdentity(host.delivery, "v2.0.0", false).value(), "v2.0.0:" + digest + ":");
  EXPECT_EQ(updateIdentity(host.delivery, "v2.0.0", true).value(), "v2.0.0:" + digest + "::security-policy");
  host.env.set("PRODUCT_UPDATE_RELEASE_DIGEST", "sha256:00ff");
  EXPECT_EQ(updateIdentity(host.delivery, "v2.0.0", false).value(), "v2.0.0:" + digest + ":sha256:00ff");
  // A root without release.json yields an error instead of an identity.
  EXPECT_FALSE(updateIdentity(host.dir.join("nowhere"), "v2.0.0", false));
}

// current resolves relative to installRoot: no link gives "", a link to a missing directory still
// gives "", and once the directory exists the absolute managed path is returned.
TEST(CurrentManagedRelease, ResolvesTheLink) {
  Host host;
  EXPECT_EQ(currentManagedRelease(host.layout).value(), "");
  std::filesystem::create_directories(host.layout.installRoot + "/releases");
  ASSERT_EQ(::symlink("releases/v1.0.0", (host.layout.installRoot + "/current").c_str()), 0);
  EXPECT_EQ(currentManagedRelease(host.layout).value(), "");
  std::filesystem::create_directories(host.managed("v1.0.0"));
  EXPECT_EQ(currentManagedRelease(host.layout).value(), host.managed("v1.0.0"));
}

// Every endpoint the health wait polls answers 200 on one port, which the old release's three env
// files name, so a rollback can pass its health check.
TEST(RecoverUpdate, RestartsThePreviousReleaseOnlyAfterLateFailures) {
  testkit::HttpServer services;
  for (const char* path : {"/api/v1/readiness", "/api/v1/liveness", "/"}) {
    services.handle("GET", path, testkit::HttpReply::text(200, "ok"));
  }
  const std::string port = std::to_string(services.port());
  struct Case {
    std::string operation;
    std::string failure;
    bool rollback;
  };
  // Only update failures in apply-services, health or activate-managed-release roll back; an
  // earlier step or another operation leaves the running application alone.
  const Case cases[] = {
      {"update", "run step \"health\": timeout", true},
      {"update", "run step \"apply-services\": x", true},
      {"update", "run step \"activate-managed-release\": x", true},
      {"update", "run step \"prepare-environment\": x", false},
      {"apply", "run step \"apply-services\": x", false},
  };
  // Each case gets a fresh host with current pointing at v1.0.0 and a journal present; ComposeFake
  // replaces the runner to record compose actions.
  for (const Case& c : cases) {
    Host host;
    testing::ComposeFake docker;
    host.config.runner = docker.runner;
    host.dir.write("opt/vexidor/releases/v1.0.0/config/server.env", "SERVER_PORT=" + port + "\n");
    host.dir.write("opt/vexidor/releases/v1.0.0/config/client.env", "VEXIDOR_CLIENT_HTTP_PORT=" + port + "\n");
    host.dir.write("opt/vexidor/releases/v1.0.0/config/rudovo.env", "VULN_API_PORT=" + port + "\n");
    ASSERT_EQ(::symlink(host.managed("v1.0.0").c_str(), (host.layout.installRoot + "/current").c_str()), 0);
    host.dir.write("var/lib/vexidor-installer/operation.json", "{}");
    StringWriter out;
    Error err = recoverUpdate(Context::background(), c.operation, out, Error::make(c.failure), host.config,
                              host.layout);
    ASSERT_TRUE(err.ok()) << c.failure << ": " << err.message();
    // A rollback removes the journal, and it starts the private stack before the main one.
    EXPECT_EQ(pathExists(host.layout.journal), !c.rollback) << c.failure;
    if (c.rollback) {
      EXPECT_THAT(docker.actions(), ElementsAre("rudovo: up -d vuln-postgres vuln-api", "main: up -d"));
    } else {
      EXPECT_THAT(docker.actions(), IsEmpty());
    }
  }
}

// With no current link there is nothing to restart: recovery succeeds and keeps the journal.
TEST(RecoverUpdate, NothingToRestartWithoutAManagedRelease) {
  Host host;
  host.dir.write("var/lib/vexidor-installer/operation.json", "{}");
  StringWriter out;
  EXPECT_TRUE(recoverUpdate(Context::background(), "update", out, Error::make("run step \"health\": x"), host.config,
                            host.layout)
                  .ok());
  EXPECT_TRUE(pathExists(host.layout.journal));
}

// Writing creates the missing parents and overwrites a leftover .new.
TEST(AtomicFiles, ReplaceThroughNewAndIgnoreLeftovers) {
  testkit::TempDir dir;
  const std::string path = dir.join("a/b/file");
  dir.write("a/b/file.new", "leftover");
  ASSERT_TRUE(atomicWriteFile(path, "content", 0640).ok());
  EXPECT_EQ(testkit::readFile(path), "content");
  EXPECT_FALSE(pathExists(path + ".new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The expected mode is 0640 with the process umask cleared, read by setting the umask to zero
  // and restoring it at once; e.g. umask 022 keeps 0640, since 0640 has no write bit for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());

  // The copy creates its own parent; a missing source reports the open error prefixed with "read"
  // and the source path.
  const std::string copy = dir.join("c/copy");
  ASSERT_TRUE(atomicCopyFile(path, copy, 0600).ok());
  EXPECT_EQ(testkit::readFile(copy), "content");
  EXPECT_EQ(atomicCopyFile(dir.join("missing"), copy, 0600).message(),
            "read " + dir.join("missing") + ": open " + dir.join("missing") + ": no such file or directory");

  // A dangling leftover link at current.new, then two replacements in a row: the second overwrites
  // the first and no .new remains.
  const std::string link = dir.join("l/current");
  ASSERT_EQ(::mkdir(dir.join("l").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere", (link + ".new").c_str()), 0);
  ASSERT_TRUE(replaceSymlinkLocal("/target/one", link).ok());
  ASSERT_TRUE(replaceSymlinkLocal("/target/two", link).ok());
  EXPECT_EQ(linkTarget(link), "/target/two");
  EXPECT_FALSE(pathExists(link + ".new"));
}

// dist/bin is returned even when that file is absent; bin wins once it holds a regular file.
TEST(ReleaseBinary, PrefersBinOverDistBin) {
  testkit::TempDir dir;
  EXPECT_EQ(releaseBinary(dir.path(), "vexidor-updater"), dir.path() + "/dist/bin/vexidor-updater");
  dir.write("bin/vexidor-updater", "x");
  EXPECT_EQ(releaseBinary(dir.path(), "vexidor-updater"), dir.path() + "/bin/vexidor-updater");
}

}  // namespace
}  // namespace vx::product
