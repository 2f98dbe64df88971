/*
 * Unit tests for the configuration loader. Each test builds JSON text from the shared valid base
 * configuration plus edits, runs it through decodeConfig and then validate via the local load
 * helper, and checks either the resulting Config fields or the exact error message. One test is
 * driven by the bad-file table in config_test_cases.h, so a changed validation message must be
 * changed there too. The ConfigEnv fixture covers loadConfig itself, which reads the file named by
 * KELVANE_CONFIG, and unsets that variable after each test.
 */
#include "updater/config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"
#include "updater/config_test_cases.h"

namespace vx::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the same two steps as loadConfig without touching the filesystem. A decode failure is
// returned with its own message, which already carries the "decode updater config" prefix the bad
// cases expect, so only a decoded file reaches validate.
Result<Config> load(std::string_view text) {
  Result<ConfigFile> file = decodeConfig(text);
  if (!file) return fail(file.error());
  return validate(*file);
}

// Every case is rendered below /srv and its message is compared exactly, so any rewording in
// decodeConfig or validate fails here. Streaming c.name tags each failure with the case that
// produced it.
TEST(Config, RefusesBadFilesWithTheirMessage) {
  for (const ConfigCase& c : badConfigCases()) {
    Result<Config> cfg = load(c.text("/srv"));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().message(), c.want) << c.name;
  }
}

// Empty string, zero and absent all count as unset: release_channel "" becomes stable,
// max_bundle_size 0 becomes 53687091200 (50 GiB) and an empty download_timeout becomes two hours.
// operation_timeout is missing from the base config and also defaults to two hours.
TEST(Config, AppliesDefaults) {
  Result<Config> cfg = load(configText("/srv", [](json::Object& c) {
    c["release_channel"] = "";
    c["max_bundle_size"] = 0;
    c["download_timeout"] = "";
  }));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->releaseChannel, "stable");
  EXPECT_EQ(cfg->maxBundleSize, 53687091200);
  EXPECT_EQ(cfg->downloadTimeout, 2h);
  EXPECT_EQ(cfg->operationTimeout, 2h);
  EXPECT_EQ(cfg->operationLockPath, "");
  EXPECT_FALSE(cfg->installer.updateArgs);
  EXPECT_FALSE(cfg->installer.healthArgs);
  EXPECT_FALSE(cfg->selfUpdate.versioned);

  // Erasing the key must give the same default as setting it to an empty string.
  Result<Config> absent = load(configText("/srv", erase("release_channel")));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->releaseChannel, "stable");
}

// The text ends in a newline, tab and space after the object; trailing whitespace must be
// accepted, while a second JSON value is refused in the bad cases.
TEST(Config, KeepsEveryValue) {
  Result<Config> cfg = load(configText("/srv", [](json::Object& c) {
    c["latest_url"] = "HTTPS://updates.example.com:8443/m.json";
    c["max_bundle_size"] = 1024;
    c["download_timeout"] = "1h30m";
    c["operation_timeout"] = "45m";
    c["manual_update_command"] = "vexidor-installer update";
    c["managed_environment"] = json::Object{{"VEXIDOR_MANAGED_INSTALL", "1"}, {"_X", "y"}};
    c["installer"].as_object()["apply_args"] = json::Array{};
    c["installer"].as_object()["health_args"] = json::Array{"health"};
    c["self_update"] = json::Object{{"assets", json::Array{asset("bin/kelvane", "/usr/bin/kelvane", "0"),
                                                           asset("unit", "/etc/u.service", "644")}},
                                    {"post_command", json::Array{"systemctl", "daemon-reload"}},
                                    {"versioned", versioned("bin/kelvane", "/opt/u/releases", "/opt/u/current", "755")}};
  }) + "\n\t ");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The URL is kept as written, with its uppercase scheme and port, and 1h30m parses to 90
  // minutes.
  EXPECT_EQ(cfg->latestURL, "HTTPS://updates.example.com:8443/m.json");
  EXPECT_EQ(cfg->maxBundleSize, 1024);
  EXPECT_EQ(cfg->downloadTimeout, 90min);
  EXPECT_EQ(cfg->operationTimeout, 45min);
  EXPECT_EQ(cfg->manualCommand, "vexidor-installer update");
  EXPECT_EQ(cfg->managedEnvironment, (std::map<std::string, std::string>{{"VEXIDOR_MANAGED_INSTALL", "1"}, {"_X", "y"}}));
  // An explicitly empty apply_args array stays present but empty, which differs from
  // rollback_args, left out and so absent.
  ASSERT_TRUE(cfg->installer.applyArgs);
  EXPECT_TRUE(cfg->installer.applyArgs->empty());
  EXPECT_EQ(cfg->installer.healthArgs, (std::vector<std::string>{"health"}));
  EXPECT_FALSE(cfg->installer.rollbackArgs);
  ASSERT_EQ(cfg->selfUpdate.assets.size(), 2u);
  // An asset mode of "0" is kept as written, while the bad cases refuse "0" as the versioned
  // updater's mode.
  EXPECT_EQ(cfg->selfUpdate.assets[0].mode, "0");
  EXPECT_EQ(cfg->selfUpdate.postCommand, (std::vector<std::string>{"systemctl", "daemon-reload"}));
  ASSERT_TRUE(cfg->selfUpdate.versioned);
  EXPECT_EQ(cfg->selfUpdate.versioned->currentLink, "/opt/u/current");
}

// With all three flags set, protocol2 supplies update_args, operation_lock_path and
// security_preflight.service_name, the three settings the bad cases show protocol 2 requires.
TEST(Config, AcceptsACompleteProtocol2Setup) {
  Result<Config> cfg = load(configText("/srv", protocol2(true, true, true)));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->installer.protocolVersion, 2);
  EXPECT_EQ(cfg->securityPreflight.serviceName, "vexidor-updater.service");
}

class ConfigEnv : public ::testing::Test {
 protected:
  // setenv changes the whole process, so unsetting here keeps one test's path from leaking into
  // later tests.
  void TearDown() override { ::unsetenv("KELVANE_CONFIG"); }
};

// The file's paths are rooted at the temporary directory, so a stateDir below it proves that file
// was read rather than the default path.
TEST_F(ConfigEnv, ReadsTheNamedFile) {
  testkit::TempDir dir;
  ::setenv("KELVANE_CONFIG", dir.write("config.json", configText(dir.path())).c_str(), 1);
  Result<Config> cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->stateDir, dir.path() + "/state");
}

// A relative value is refused before any open; a missing file fails in open; a directory opens but
// fails when read, so that error carries the decode prefix.
TEST_F(ConfigEnv, ReportsPathProblems) {
  testkit::TempDir dir;
  const struct {
    std::string env;
    std::string want;
  } cases[] = {
      {"config.json", "KELVANE_CONFIG must be an absolute path"},
      {dir.join("missing.json"),
       "open updater config: open " + dir.join("missing.json") + ": no such file or directory"},
      {dir.path(), "decode updater config: read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    ::setenv("KELVANE_CONFIG", c.env.c_str(), 1);
    Result<Config> cfg = loadConfig();
    ASSERT_FALSE(cfg) << c.env;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

TEST(Config, SubstitutesTheVersion) {
  // The version text is inserted as given, leading v included.
  EXPECT_EQ(substituteVersion("vexidor-{version}-offline.tar", "v1.2.3"), "vexidor-v1.2.3-offline.tar");
}

}  // namespace
}  // namespace vx::updater
