/*
 * Runs the bootstrap step against a real temporary host and checks what it leaves behind. Host
 * lays out a delivery, an install root and a configuration root, and startService adds an HTTP
 * server on the updater's Unix socket that answers GET /v1/status with 200. Each step test builds
 * a BootstrapConfig through Host::config, runs it, then checks the files on disk and the command
 * lines the runner recorded for each program. The validation tests call validateConfig directly,
 * or run the step with a FakeRunner, to pin exact first-failure messages and show that validation
 * comes before any command.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/fake_runner.h"
#include "core/fs.h"
#include "steps/updater/bootstrap.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/host_runner.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::updater {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// The error_code overload of read_symlink reports failure instead of throwing, so a missing path
// or a non-link yields an empty string and the assertion fails by comparison.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

using testkit::HostRunner;

// A host in a temporary directory: a release, an install root, a
// configuration root and an answering update service.
struct Host {
  // Declared first because members are initialized in declaration order, and the path members
  // below call dir.join in their initializers.
  testkit::TempDir dir;
  std::string release = dir.join("delivery");
  std::string installRoot = dir.join("opt/p");
  std::string configRoot = dir.join("etc/p");
  std::string socket = dir.join("run/p/updater.sock");
  std::shared_ptr<HostRunner> runner = std::make_shared<HostRunner>(std::vector<std::string>{"systemctl"});
  // Stays null until startService is called, so a test that skips that call has no server
  // answering on the socket.
  std::unique_ptr<testkit::HttpServer> service;

  // The delivery holds release.json, a configuration file that becomes persistent, and data/dump,
  // which config() excludes; build/ holds asset sources that lie outside the release.
  Host() {
    dir.write("delivery/release.json", "{}");
    dir.write("delivery/config/server.env", "SERVER_PORT=1\n");
    dir.write("delivery/data/dump", "dump");
    dir.write("build/svc", "service binary");
    dir.write("build/unit", "[Unit]");
  }

  // The server binds at run/p/updater.sock, so its parent directories must exist first; mkdir
  // results are ignored, so an existing directory does not stop the setup.
  void startService() {
    ::mkdir(dir.join("run").c_str(), 0755);
    ::mkdir(dir.join("run/p").c_str(), 0755);
    service = std::make_unique<testkit::HttpServer>(testkit::HttpServerOptions{.unixSocket = socket});
    service->handle("GET", "/v1/status", testkit::HttpReply::text(200, "{}"));
  }

  // A configuration that passes validateConfig, with one persistent file, one excluded file, one
  // release asset installed as bin/svc with mode 0755 and one system asset with mode 0644. A 30 s
  // timeout polled every 5 ms keeps a ready service quick to detect. The version names the managed
  // directory, e.g. "v2.0.0" gives installRoot/releases/v2.0.0.
  BootstrapConfig config(const std::string& version = "v1.0.0") const {
    return {.runner = runner,
            .releaseRoot = release,
            .releaseVersion = version,
            .installRoot = installRoot,
            .configRoot = configRoot,
            .configuration = {{.releasePath = "config/server.env", .persistentName = "server.env"}},
            .excludedFiles = {"data/dump"},
            .releaseAssets = {{.source = dir.join("build/svc"), .releasePath = "bin/svc", .mode = 0755}},
            .assets = {{.source = dir.join("build/unit"), .target = dir.join("systemd/p.service"), .mode = 0644}},
            .serviceName = "p-updater.service",
            .socketPath = socket,
            .readinessTimeout = 30s,
            .readinessInterval = 5ms};
  }

  // The step's output goes into a StringWriter that is never read; only the returned Error
  // matters.
  Error runStep(const BootstrapConfig& cfg) {
    StringWriter out;
    return bootstrap(cfg).run(Context::background(), out);
  }
};

// Both factories must give the same id, title and description, and an empty config is enough
// because nothing is validated until the step runs.
TEST(Bootstrap, StepIdentity) {
  workflow::Step step = bootstrap({});
  EXPECT_EQ(step.id, "bootstrap-kelvane");
  EXPECT_EQ(step.title, "Установка сервиса обновлений");
  EXPECT_EQ(step.description, "Регистрируем release, постоянную конфигурацию и системный updater.");
  workflow::Step fromFiles = bootstrapFromFiles({});
  EXPECT_EQ(fromFiles.id, step.id);
  EXPECT_EQ(fromFiles.title, step.title);
  EXPECT_EQ(fromFiles.description, step.description);
}

// A fresh host with no releases/ and no current link: the whole first-install path, from copy to
// readiness.
TEST(Bootstrap, FirstRegistration) {
  Host host;
  host.startService();
  ASSERT_TRUE(host.runStep(host.config()).ok());

  const std::string managed = host.installRoot + "/releases/v1.0.0";
  EXPECT_EQ(linkTarget(host.installRoot + "/current"), managed);
  // After the switch, the temporary link current.new must not be left beside current.
  EXPECT_FALSE(pathExists(host.installRoot + "/current.new"));
  EXPECT_EQ(testkit::readFile(managed + "/release.json"), "{}");
  EXPECT_FALSE(pathExists(managed + "/data/dump"));
  EXPECT_EQ(testkit::readFile(managed + "/bin/svc"), "service binary");
  EXPECT_EQ(linkTarget(managed + "/config/server.env"), host.configRoot + "/server.env");
  EXPECT_EQ(testkit::readFile(host.configRoot + "/server.env"), "SERVER_PORT=1\n");
  struct stat st {};
  ASSERT_EQ(::stat((host.configRoot + "/server.env").c_str(), &st), 0);
  // The mask 07777 keeps the special bits as well as the permission bits, so the persistent copy
  // must be exactly 0600 with no setuid, setgid or sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testkit::readFile(host.dir.join("systemd/p.service")), "[Unit]");
  // The order matters: units are reloaded before the service is enabled, and enabled before it is
  // restarted.
  EXPECT_THAT(host.runner->linesOf("systemctl"),
              ElementsAre("systemctl daemon-reload", "systemctl enable p-updater.service",
                          "systemctl restart p-updater.service"));
  // Exactly one cp, of SRC/. into the managed directory, so the delivery's contents, hidden files
  // included, land there rather than a nested directory.
  EXPECT_THAT(host.runner->linesOf("cp"), ElementsAre("cp -a " + host.release + "/. " + managed));
  // The delivery itself is left as it was.
  EXPECT_EQ(testkit::readFile(host.release + "/config/server.env"), "SERVER_PORT=1\n");
}

// Two cases for a releases/v2.0.0 that already exists. When current points elsewhere, the
// directory is removed and copied afresh, so "stale" disappears. When current already points at
// it, nothing is copied and only the excluded file and the configuration file are removed in
// place, so "stale" survives.
TEST(Bootstrap, ExistingManagedDirectory) {
  struct Case {
    const char* name;
    bool active;
  };
  for (const Case c : {Case{"stale copy is replaced", false}, Case{"active release is kept", true}}) {
    Host host;
    host.startService();
    const std::string managed = host.installRoot + "/releases/v2.0.0";
    host.dir.write("opt/p/releases/v2.0.0/stale", "left over");
    host.dir.write("opt/p/releases/v2.0.0/data/dump", "dump");
    // A regular file where the link to the persistent configuration belongs; it must be removed
    // before that link can be made.
    host.dir.write("opt/p/releases/v2.0.0/config/server.env", "SERVER_PORT=1\n");
    host.dir.write("opt/p/releases/v1.0.0/release.json", "{}");
    ASSERT_EQ(::symlink((c.active ? managed : host.installRoot + "/releases/v1.0.0").c_str(),
                        (host.installRoot + "/current").c_str()),
              0);
    ASSERT_TRUE(host.runStep(host.config("v2.0.0")).ok()) << c.name;
    EXPECT_EQ(pathExists(managed + "/stale"), c.active) << c.name;
    if (c.active) {
      EXPECT_THAT(host.runner->linesOf("cp"), IsEmpty()) << c.name;
      // In the kept release, the excluded files go first, then the configuration file at its
      // release path, each with rm -f.
      EXPECT_THAT(host.runner->linesOf("rm"),
                  ElementsAre("rm -f -- " + managed + "/data/dump", "rm -f -- " + managed + "/config/server.env"));
    } else {
      EXPECT_THAT(host.runner->linesOf("cp"), ElementsAre("cp -a " + host.release + "/. " + managed)) << c.name;
      // The first rm is the recursive removal of the old copy, before cp runs.
      EXPECT_EQ(host.runner->linesOf("rm").front(), "rm -rf -- " + managed) << c.name;
    }
    EXPECT_FALSE(pathExists(managed + "/data/dump")) << c.name;
    EXPECT_EQ(testkit::readFile(managed + "/bin/svc"), "service binary") << c.name;
    EXPECT_EQ(linkTarget(host.installRoot + "/current"), managed) << c.name;
  }
}

// The delivery is unpacked into the install root itself, so copying it would also take current,
// current.new and releases/ into the new managed copy; the test checks that they are kept out.
TEST(Bootstrap, InstallFromTheInstallRootItself) {
  Host host;
  host.startService();
  // The delivery was unpacked into the install root, which already has a
  // managed release and a current link.
  host.dir.write("opt/p/release.json", "{}");
  host.dir.write("opt/p/config/server.env", "SERVER_PORT=2\n");
  host.dir.write("opt/p/releases/v0.9.0/release.json", "{}");
  ASSERT_EQ(::symlink((host.installRoot + "/releases/v0.9.0").c_str(), (host.installRoot + "/current").c_str()), 0);
  // A dangling current.new left from earlier must not stop the switch of current.
  ASSERT_EQ(::symlink("nowhere", (host.installRoot + "/current.new").c_str()), 0);
  BootstrapConfig cfg = host.config();
  cfg.releaseRoot = host.installRoot;
  ASSERT_TRUE(host.runStep(cfg).ok());

  const std::string managed = host.installRoot + "/releases/v1.0.0";
  EXPECT_TRUE(pathExists(managed + "/release.json"));
  for (const char* name : {"current", "current.new", "releases"}) {
    EXPECT_FALSE(pathExists(managed + "/" + name)) << name;
  }
  EXPECT_EQ(linkTarget(host.installRoot + "/current"), managed);
  // The staging directory is gone.
  for (const std::string& line : host.runner->linesOf("cp")) {
    // The last space-separated token of a cp line is its destination.
    const std::string staging = line.substr(line.rfind(' ') + 1);
    if (staging.find("tessaline-release-") != std::string::npos) {
      // For a copy made into a directory whose name contains the staging prefix, the destination's
      // parent must no longer exist once the step succeeds.
      EXPECT_FALSE(pathExists(staging.substr(0, staging.rfind('/')))) << line;
    }
  }
}

// A persistent file already in the configuration root must keep its content: the release's link
// resolves to it, and no install command writes it.
TEST(Bootstrap, ExistingPersistentConfigurationSurvives) {
  Host host;
  host.startService();
  host.dir.write("etc/p/server.env", "SERVER_PORT=9\n");
  ASSERT_TRUE(host.runStep(host.config()).ok());
  EXPECT_EQ(testkit::readFile(host.configRoot + "/server.env"), "SERVER_PORT=9\n");
  EXPECT_EQ(testkit::readFile(host.installRoot + "/releases/v1.0.0/config/server.env"), "SERVER_PORT=9\n");
  // The leading space makes the path match only as a separate argument of an install line.
  EXPECT_THAT(host.runner->linesOf("install"),
              testing::Not(testing::Contains(testing::HasSubstr(" " + host.configRoot + "/server.env"))));
}

// Every cp fails. The error carries the "copy managed release: " prefix, and the last command must
// be rm -rf of the half-written managed directory. The service is never started because the step
// stops before the readiness wait.
TEST(Bootstrap, FailedCopyRemovesThePartialRelease) {
  auto runner = std::make_shared<command::FakeRunner>([](const command::Spec& spec, Writer&) -> Error {
    if (spec.name == "cp") return Error::make("execute cp: exit status 1");
    return {};
  });
  Host host;
  BootstrapConfig cfg = host.config();
  cfg.runner = runner;
  StringWriter out;
  Error err = bootstrap(cfg).run(Context::background(), out);
  EXPECT_EQ(err.message(), "copy managed release: execute cp: exit status 1");
  const std::vector<command::Spec> specs = runner->specs();
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.back(), (command::Spec{.name = "rm", .args = {"-rf", "--", host.installRoot + "/releases/v1.0.0"}}));
}

TEST(Bootstrap, ServiceThatNeverAnswersFailsAfterTheSwitch) {
  Host host;
  // A regular file at the socket path cannot accept connections, so every status poll fails until
  // the 50 ms timeout.
  host.dir.write("run/p/updater.sock", "a regular file");
  BootstrapConfig cfg = host.config();
  cfg.readinessTimeout = 50ms;
  Error err = host.runStep(cfg);
  EXPECT_EQ(err.message(), "updater did not become ready at socket: " + host.socket);
  // The link has already been switched when readiness fails, and the failure leaves it on the new
  // release.
  EXPECT_EQ(linkTarget(host.installRoot + "/current"), host.installRoot + "/releases/v1.0.0");
}

// Each case changes one field of a valid base and expects the exact message. The base shows that
// "@" and "." are allowed in the service name, that 1 ns is a positive timeout and that a zero
// interval is accepted. The two-entry cases keep entry 0 valid, so the reported index points at
// entry 1.
TEST(ValidateConfig, FirstViolationWins) {
  testkit::TempDir dir;
  const std::string file = dir.write("file", "x");
  const BootstrapConfig valid{.releaseRoot = "/r",
                              .releaseVersion = "v1.0.0",
                              .installRoot = "/opt/p",
                              .configRoot = "/etc/p",
                              .serviceName = "p@1.service",
                              .socketPath = "/run/p.sock",
                              .readinessTimeout = 1ns};
  ASSERT_TRUE(validateConfig(valid).ok());
  struct Case {
    std::function<void(BootstrapConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& c) { c.releaseRoot = "r"; }, "release_root must be an absolute path"},
      {[](auto& c) { c.installRoot = ""; }, "install_root must be an absolute path"},
      {[](auto& c) { c.configRoot = "etc"; }, "config_root must be an absolute path"},
      {[](auto& c) { c.socketPath = "p.sock"; }, "socket_path must be an absolute path"},
      {[](auto& c) { c.releaseVersion = "../v1"; }, "release_version must be a directory name"},
      {[](auto& c) { c.releaseVersion = ".v1"; }, "release_version must be a directory name"},
      {[](auto& c) { c.serviceName = "p service"; }, "service_name is invalid"},
      {[](auto& c) { c.readinessTimeout = 0ns; }, "readiness_timeout must be positive"},
      {[](auto& c) { c.readinessInterval = -1ns; }, "readiness_interval must not be negative"},
      {[](auto& c) { c.configuration = {{"a", "a.env"}, {"/b", "b.env"}}; },
       "configuration[1].release_path is invalid"},
      {[](auto& c) { c.configuration = {{"a", "x/a.env"}}; }, "configuration[0].persistent_name is invalid"},
      {[](auto& c) { c.configuration = {{"a", "a.env"}, {"a", "b.env"}}; },
       "configuration[1].release_path is duplicated"},
      {[](auto& c) { c.configuration = {{"a", "a.env"}, {"b", "a.env"}}; },
       "configuration[1].persistent_name is duplicated"},
      {[](auto& c) { c.excludedFiles = {"ok", ".."}; }, "excluded_files[1] is invalid"},
      {[](auto& c) { c.releaseAssets = {{"rel", "bin/a", 0755}}; }, "release_assets[0].source must be absolute"},
      {[&](auto& c) { c.releaseAssets = {{file, ".", 0755}}; }, "release_assets[0].release_path is invalid"},
      {[&](auto& c) { c.releaseAssets = {{file, "bin/a", 01755}}; }, "release_assets[0].mode is invalid"},
      {[&](auto& c) { c.releaseAssets = {{file, "bin/a", 0}}; }, "release_assets[0].mode is invalid"},
      {[&](auto& c) { c.releaseAssets = {{file, "bin/a", 0755}, {file, "bin/a", 0755}}; },
       "release_assets[1].release_path is duplicated"},
      {[&](auto& c) { c.releaseAssets = {{dir.path(), "bin/a", 0755}}; },
       "release_assets[0].source: not a regular file"},
      {[&](auto& c) { c.releaseAssets = {{file + "-missing", "bin/a", 0755}}; },
       "release_assets[0].source: stat " + file + "-missing: no such file or directory"},
      {[&](auto& c) { c.assets = {{file, "etc/x", 0644}}; }, "assets[0] paths must be absolute"},
      {[&](auto& c) { c.assets = {{file, "/etc/x", 01000}}; }, "assets[0].mode is invalid"},
      {[&](auto& c) { c.assets = {{file, "/etc/x", 0644}, {file, "/etc/x", 0644}}; },
       "assets[1].target is duplicated"},
      {[&](auto& c) { c.assets = {{dir.path(), "/etc/x", 0644}}; }, "assets[0].source: not a regular file"},
  };
  for (const Case& c : cases) {
    BootstrapConfig config = valid;
    c.change(config);
    // Only the message is compared; a valid configuration's empty message would fail every case.
    EXPECT_EQ(validateConfig(config).message(), c.message);
  }
}

// With a FakeRunner, an empty spec list shows that the failing install_root check ends the step
// before any command is issued.
TEST(ValidateConfig, RunsBeforeAnyCommand) {
  auto runner = std::make_shared<command::FakeRunner>();
  StringWriter out;
  Error err = bootstrap({.runner = runner, .releaseRoot = "/r", .installRoot = "opt/p"}).run(Context::background(), out);
  EXPECT_EQ(err.message(), "install_root must be an absolute path");
  EXPECT_THAT(runner->specs(), IsEmpty());
}

}  // namespace
}  // namespace vx::steps::updater
