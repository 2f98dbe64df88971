/*
 * Tests the updater service inside a temporary directory. It covers startup directory creation and
 * key loading, reading the active release and a leftover status file, and the lifecycle of
 * operations started through start(). start() takes a callback that receives a context and the
 * operation lock descriptor. Operations run asynchronously, so each test calls waitForOperation()
 * before reading status(). A successful operation is seen through the exit codes the fixture
 * records, not through a real process exit. compareVersions and the exclusive operation lock are
 * also tested on their own.
 */
#include "updater/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <latch>

#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "updater/operation_lock.h"
#include "updater/service_test_fixture.h"

namespace vx::updater {
namespace {

using testing::logRecords;
using testing::ServiceTest;

// "v1.10.0" beats "v1.9.9" because parts compare as numbers, not as text, and a missing trailing
// part counts as zero, so "v1.2" equals "v1.2.0". An empty version ranks below "v0.0.1". The
// unprefixed, non-numeric and suffixed versions listed here all compare equal to their partner.
TEST(CompareVersions, ComparesNumerically) {
  const struct {
    std::string a, b;
    int want;
  } cases[] = {
      {"v1.2.3", "v1.2.3", 0},  {"v1.10.0", "v1.9.9", 1}, {"v1.2.3", "v2.0.0", -1}, {"v0.0.1", "", 1},
      {"", "", 0},              {"v1.2", "v1.2.0", 0},    {"1.2.3", "v0.0.0", 0},   {"v1.x.9", "v1.0.0", 0},
      {"v2.0.0-rc1", "v2.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// A fresh service creates its state, inbox, release and config directories with mode 0750. It
// reports the default Status and writes no status.json at startup.
TEST_F(ServiceTest, StartsFreshWithItsDirectories) {
  auto service = make();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status(), Status{});
  for (const char* sub : {"state", "state/inbox", "opt", "opt/releases", "etc"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.join(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << sub;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.join("state/status.json")));
}

// A missing public key makes creation fail with a message naming the path. A regular file named
// blocker, where a directory is expected, makes creating config_dir fail; only the prefix of that
// message is checked.
TEST_F(ServiceTest, RefusesToStartWithoutItsKeyOrDirectories) {
  Result<std::unique_ptr<Service>> noKey =
      Service::create(config(testing::set("public_key_path", json::Value(dir.join("missing.pub")))), hooks);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(),
            "read release public key: open " + dir.join("missing.pub") + ": no such file or directory");

  dir.write("blocker", "");
  Result<std::unique_ptr<Service>> noDir =
      Service::create(config(testing::set("config_dir", json::Value(dir.join("blocker/etc")))), hooks);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("create " + dir.join("blocker/etc") + ": ")) << noDir.error().message();
}

TEST_F(ServiceTest, ReportsTheActiveRelease) {
  installRelease("v1.2.0");
  auto service = make();
  EXPECT_EQ(service->currentVersion(), "v1.2.0");
  EXPECT_EQ(service->status().components.at("api").image, "r/api");
  // Matches the 64-character digest that writeRelease writes.
  const std::string a(64, 'a');
  EXPECT_EQ(json::encode(toJson(service->status())),
            R"({"state":"idle","current_version":"v1.2.0","update_available":false,"progress":0,)"
            R"("components":{"api":{"version":"v1.2.0","image":"r/api","digest":"sha256:)" + a +
                R"(","ref":"r/api@sha256:)" + a + R"("}}})");
}

// A release whose product is not "vexidor" counts as no installed release.
TEST_F(ServiceTest, IgnoresAnotherProductsRelease) {
  installRelease("v1.2.0", "other");
  auto service = make();
  EXPECT_EQ(service->currentVersion(), "");
  EXPECT_TRUE(service->status().components.empty());
}

// A status file left in the running state becomes failed on startup. The operation id and progress
// are kept, the message and error fields take the interrupted-by-restart texts, a finish time is
// set, and the rewritten file matches the in-memory status.
TEST_F(ServiceTest, FailsAnOperationInterruptedByARestart) {
  dir.write("state/status.json",
            R"({"state":"running","mode":"online","operation_id":"42","progress":65,"message_code":"SYSTEM_UPDATE_APPLYING_SERVICES","started_at":"2026-12-15T07:05:00Z"})");
  auto service = make();
  const Status s = service->status();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.operationID, "42");
  EXPECT_EQ(s.progress, 65);
  EXPECT_EQ(s.messageCode, "SYSTEM_UPDATE_FAILED");
  EXPECT_EQ(s.message, "Update was interrupted by updater restart");
  EXPECT_EQ(s.errorCode, "SYSTEM_UPDATE_INSTALLATION_FAILED");
  EXPECT_EQ(s.error, "Failed to install the update");
  EXPECT_TRUE(s.finishedAt);
  EXPECT_EQ(statusFile(), encodeStatusFile(s));
}

// This file fails to decode because progress is a string, so every default stays, including state
// idle rather than completed.
TEST_F(ServiceTest, KeepsDefaultsForAnUnreadableStatus) {
  dir.write("state/status.json", R"({"state":"completed","progress":"x"})");
  EXPECT_EQ(make()->status(), Status{});
}

// The callback reports progress 65 and then returns a coded installation failure. The final status
// keeps that progress and maps the code to its message texts. The failure is logged once with the
// raw cause, no exit is requested, and the lock file can be taken again afterwards.
TEST_F(ServiceTest, RecordsAFailedOperation) {
  auto service = make();
  Result<std::string> id = service->start("offline", [&](const Context&, int lockFd) {
    // The callback receives a valid descriptor for the held operation lock.
    EXPECT_GE(lockFd, 0);
    service->updateProgress(65, message::applyingServices, "Applying database migrations and services");
    return protocol::codedError(protocol::code::installationFailed, Error::make("run product installer: exit status 1"));
  });
  ASSERT_TRUE(id) << id.error().message();
  service->waitForOperation();
  const Status s = service->status();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.mode, "offline");
  EXPECT_EQ(s.operationID, *id);
  EXPECT_EQ(s.progress, 65);
  EXPECT_EQ(s.messageCode, "SYSTEM_UPDATE_FAILED");
  EXPECT_EQ(s.message, "Update failed");
  EXPECT_EQ(s.errorCode, "SYSTEM_UPDATE_INSTALLATION_FAILED");
  EXPECT_EQ(s.error, "Failed to install the update");
  ASSERT_TRUE(s.startedAt && s.finishedAt);
  // The operation id is the decimal count of startedAt's clock ticks since the epoch.
  EXPECT_EQ(std::to_string(s.startedAt->time_since_epoch().count()), *id);
  EXPECT_FALSE(service->running());
  EXPECT_EQ(statusFile(), encodeStatusFile(s));
  EXPECT_EQ(logRecords(logText()),
            std::vector<std::string>{"ERROR product update failed operation_id=" + *id +
                                     " mode=offline error=\"run product installer: exit status 1\""});
  EXPECT_TRUE(exits().empty());
  // The lock is free again for the next operation.
  EXPECT_TRUE(acquireOperationLock(dir.join("operation.lock")));
}

// With the fixture's hooks, applyOnline returns an error that the status reports as an internal
// updater error.
TEST_F(ServiceTest, FailsWithAnInternalErrorWhileOperationsAreMissing) {
  auto service = make();
  ASSERT_TRUE(service->start("online", [&](const Context& ctx, int lockFd) {
    return service->hooks().applyOnline(ctx, lockFd, "");
  }));
  service->waitForOperation();
  EXPECT_EQ(service->status().errorCode, "SYSTEM_UPDATE_INTERNAL_ERROR");
  EXPECT_EQ(service->status().error, "Internal updater error");
}

// A manual-update error wrapped in a verification-failed code still surfaces as
// MANUAL_UPDATE_REQUIRED with the security-policy reason. Its version, archive URL and command
// fill the matching status fields.
TEST_F(ServiceTest, RecordsAManualUpdateRefusal) {
  auto service = make();
  ASSERT_TRUE(service->start("online", [](const Context&, int) {
    return protocol::withErrorCode(
        protocol::code::verificationFailed,
        protocol::manualUpdateError(protocol::codedError(protocol::code::manualUpdateRequired,
                                                         Error::make("updater systemd unit is not loaded")),
                                    "v1.3.0", "https://updates.example/d.zip", "vexidor-installer update"));
  }));
  service->waitForOperation();
  const Status s = service->status();
  EXPECT_EQ(s.errorCode, "MANUAL_UPDATE_REQUIRED");
  EXPECT_EQ(s.error, "Manual update is required by the host security policy");
  EXPECT_EQ(s.reason, "SECURITY_POLICY_DENIED");
  EXPECT_EQ(s.availableVersion, "v1.3.0");
  EXPECT_EQ(s.archiveURL, "https://updates.example/d.zip");
  EXPECT_EQ(s.manualCommand, "vexidor-installer update");
}

TEST_F(ServiceTest, ExitsAfterASuccessfulOperation) {
  installRelease("v1.2.0");
  dir.write("state/resume.json", "{}");
  auto service = make();
  ASSERT_TRUE(service->start("online", [&](const Context&, int) {
    // The operation switches the active release.
    installRelease("v1.3.0");
    return Error();
  }));
  service->waitForOperation();
  const Status s = service->status();
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.messageCode, "SYSTEM_UPDATE_COMPLETED");
  EXPECT_EQ(s.message, "Update completed");
  EXPECT_EQ(s.currentVersion, "v1.3.0");
  EXPECT_FALSE(std::filesystem::exists(dir.join("state/resume.json")));
  EXPECT_EQ(exits(), std::vector<int>{0});
  // The process is on its way out: nothing new starts.
  Result<std::string> next = service->start("online", [](const Context&, int) { return Error(); });
  ASSERT_FALSE(next);
  EXPECT_EQ(protocol::errorCodeOf(next.error()), "SYSTEM_UPDATE_OPERATION_IN_PROGRESS");
}

// The latch keeps the first operation blocked, so a second start() is refused while running() is
// true.
TEST_F(ServiceTest, RunsOneOperationAtATime) {
  auto service = make();
  std::latch release(1);
  ASSERT_TRUE(service->start("online", [&](const Context&, int) {
    release.wait();
    return Error::make("done");
  }));
  EXPECT_TRUE(service->running());
  Result<std::string> second = service->start("offline", [](const Context&, int) { return Error(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an update operation is already running");
  EXPECT_EQ(protocol::errorCodeOf(second.error()), "SYSTEM_UPDATE_OPERATION_IN_PROGRESS");
  // The latch must be counted down before waitForOperation; otherwise the wait would block forever
  // on the stuck callback.
  release.count_down();
  service->waitForOperation();
}

// Another descriptor holds an exclusive flock on the lock file. start() then fails before changing
// any status, with the same in-progress code it uses when one of its own operations is running.
TEST_F(ServiceTest, RefusesToStartWhileTheInstallerHoldsTheLock) {
  auto service = make();
  UniqueFd installer(::open(dir.join("operation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(installer.get(), LOCK_EX | LOCK_NB), 0);
  Result<std::string> id = service->start("online", [](const Context&, int) { return Error(); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "another installer or updater operation is running");
  EXPECT_EQ(protocol::errorCodeOf(id.error()), "SYSTEM_UPDATE_OPERATION_IN_PROGRESS");
  EXPECT_EQ(service->status(), Status{});
}

// With no release installed, any target version passes. With v1.2.0 installed, only strictly newer
// versions pass; equal or older ones fail with the not-newer code.
TEST_F(ServiceTest, ChecksTargetVersionsAgainstTheActiveRelease) {
  auto fresh = make();
  EXPECT_FALSE(fresh->validateTargetVersion("v0.0.1"));
  // The first service is destroyed before a release is installed and a second service is made.
  fresh.reset();
  installRelease("v1.2.0");
  auto service = make();
  EXPECT_FALSE(service->validateTargetVersion("v1.2.1"));
  for (const char* version : {"v1.2.0", "v1.1.9"}) {
    Error err = service->validateTargetVersion(version);
    EXPECT_EQ(err.message(), std::string("version ") + version + " is not newer than installed version");
    EXPECT_EQ(protocol::errorCodeOf(err), "SYSTEM_UPDATE_VERSION_NOT_NEWER");
  }
}

// An empty path succeeds with an empty descriptor, so no lock is taken. A real path creates the
// file with mode 0600, and a second acquire fails while the first is held. A missing parent
// directory makes the open fail.
TEST(OperationLock, LocksExclusively) {
  testkit::TempDir dir;
  Result<UniqueFd> none = acquireOperationLock("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Result<UniqueFd> first = acquireOperationLock(dir.join("op.lock"));
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.join("op.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<UniqueFd> second = acquireOperationLock(dir.join("op.lock"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another installer or updater operation is running");

  Result<UniqueFd> missingDir = acquireOperationLock(dir.join("no/op.lock"));
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(),
            "open operation lock: open " + dir.join("no/op.lock") + ": no such file or directory");
}

}  // namespace
}  // namespace vx::updater
