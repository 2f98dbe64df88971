/*
 * Checks loadBootstrapConfig against release directories written by Release, which hold an
 * update-service configuration from updaterJSON, a release layout, an asset binary and a key. One
 * test follows every field from the files into the result, including an override and the asset
 * order. Others show the default source path and a mode without a leading zero. The table tests
 * pin exact messages for bad contents, bad layout contracts, bad paths, and JSON files that are
 * empty, oversized or directories.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "steps/updater/bootstrap.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::updater {
namespace {

using namespace std::chrono_literals;

// The entry's name and template are not used by the loader; only persistent and target become a
// configuration entry.
const char* const layoutJSON = R"({
  "schema_version": 1,
  "layout_version": 1,
  "configuration": [
    {"name": "server", "persistent": "server.env", "template": "config/server.env.example",
     "target": "config/server.env"}
  ]
})";

// Doubled braces are literal braces for fmt::format. The defaults give a valid configuration with
// one self-update asset, and product_id and post_command are keys the loader does not read.
std::string updaterJSON(const std::string& installRoot = "/opt/p", const std::string& assetSource = "bin/svc",
                        const std::string& mode = "0755") {
  return fmt::format(R"({{
  "product_id": "p",
  "socket_path": "/run/p/updater.sock",
  "install_root": "{}",
  "config_dir": "/etc/p",
  "public_key_path": "/etc/p-updater/key.pem",
  "self_update": {{
    "assets": [{{"source": "{}", "target": "/usr/lib/p/svc", "mode": "{}"}}],
    "post_command": ["true"]
  }}
}})",
                     installRoot, assetSource, mode);
}

// A release directory with the files a bootstrap reads.
struct Release {
  testkit::TempDir dir;
  Release(const std::string& updater = updaterJSON(), const std::string& layout = layoutJSON) {
    dir.write("updater/config.json", updater);
    dir.write("release-layout.json", layout);
    dir.write("bin/svc", "binary");
    dir.write("keys/release.pem", "key");
  }
  // No runner, public key path or interval is set; loading never runs commands, so a null runner
  // is enough.
  BootstrapFilesConfig files() const {
    return {.releaseRoot = dir.path(),
            .releaseVersion = "v2.0.0",
            .updaterConfigPath = dir.join("updater/config.json"),
            .releaseLayoutPath = dir.join("release-layout.json"),
            .serviceName = "p-updater.service",
            .readinessTimeout = 5s};
  }
};

// Combines an override, a public key and an additional asset, so the three assets must come out in
// that order.
TEST(LoadBootstrapConfig, BuildsTheConfigurationFromTheReleaseFiles) {
  Release release;
  testkit::TempDir other;
  const std::string override = other.write("svc", "other binary");
  const std::string unit = other.write("p.service", "[Unit]");
  BootstrapFilesConfig files = release.files();
  files.publicKeyReleasePath = "keys/release.pem";
  files.sourceOverrides = {{"bin/svc", override}};
  files.additionalAssets = {{.source = unit, .target = "/etc/systemd/system/p.service", .mode = 0644}};
  files.excludedFiles = {"data/dump"};
  files.readinessInterval = 20ms;

  Result<BootstrapConfig> config = loadBootstrapConfig(files);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->releaseRoot, release.dir.path());
  EXPECT_EQ(config->releaseVersion, "v2.0.0");
  EXPECT_EQ(config->installRoot, "/opt/p");
  EXPECT_EQ(config->configRoot, "/etc/p");
  EXPECT_EQ(config->socketPath, "/run/p/updater.sock");
  EXPECT_EQ(config->serviceName, "p-updater.service");
  EXPECT_EQ(config->readinessTimeout, 5s);
  EXPECT_EQ(config->readinessInterval, 20ms);
  EXPECT_EQ(config->excludedFiles, std::vector<std::string>{"data/dump"});
  ASSERT_EQ(config->configuration.size(), 1u);
  EXPECT_EQ(config->configuration[0].releasePath, "config/server.env");
  EXPECT_EQ(config->configuration[0].persistentName, "server.env");
  ASSERT_EQ(config->assets.size(), 3u);
  // The override replaces release/bin/svc even though that file exists in the release.
  EXPECT_EQ(config->assets[0].source, override);
  EXPECT_EQ(config->assets[0].target, "/usr/lib/p/svc");
  EXPECT_EQ(config->assets[0].mode, 0755u);
  EXPECT_EQ(config->assets[1].source, release.dir.join("keys/release.pem"));
  EXPECT_EQ(config->assets[1].target, "/etc/p-updater/key.pem");
  EXPECT_EQ(config->assets[1].mode, 0644u);
  EXPECT_EQ(config->assets[2].target, "/etc/systemd/system/p.service");
}

TEST(LoadBootstrapConfig, AssetSourceDefaultsToTheReleaseFile) {
  // "755" without a leading zero still parses as octal 0755, and with no override the source is
  // the cleaned path inside the release.
  Release release(updaterJSON("/opt/p", "bin/svc", "755"));
  Result<BootstrapConfig> config = loadBootstrapConfig(release.files());
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->assets.size(), 1u);
  EXPECT_EQ(config->assets[0].source, release.dir.join("bin/svc"));
  EXPECT_EQ(config->assets[0].mode, 0755u);
}

TEST(LoadBootstrapConfig, Rejections) {
  // A minimal layout with only persistent and target, so each case varies one of them.
  auto layoutWith = [](const std::string& persistent, const std::string& target) {
    return fmt::format(R"({{"schema_version": 1, "layout_version": 1,
      "configuration": [{{"persistent": "{}", "target": "{}"}}]}})",
                       persistent, target);
  };
  struct Case {
    std::string updater;
    std::string layout;
    std::string publicKey;
    std::string message;
  };
  // A relative install_root passes loading and fails in validateConfig, without the load prefixes.
  // Mode "1000" is 512, above 0777, "rwx" has non-octal digits, and "../svc" leaves the release
  // root.
  const Case cases[] = {
      {updaterJSON("opt/p"), layoutJSON, "", "install_root must be an absolute path"},
      {updaterJSON(), R"({"schema_version": 2, "layout_version": 1})", "", "release layout contract is invalid"},
      {updaterJSON(), R"({"schema_version": 1, "layout_version": 0})", "", "release layout contract is invalid"},
      {updaterJSON("/opt/p", "bin/svc", "0"), layoutJSON, "", "self_update.assets[0].mode is invalid"},
      {updaterJSON("/opt/p", "bin/svc", "1000"), layoutJSON, "", "self_update.assets[0].mode is invalid"},
      {updaterJSON("/opt/p", "bin/svc", "rwx"), layoutJSON, "", "self_update.assets[0].mode is invalid"},
      {updaterJSON("/opt/p", "../svc"), layoutJSON, "", "self_update.assets[0].source is invalid"},
      {updaterJSON(), layoutWith("a/server.env", "config/server.env"), "",
       "configuration[0].persistent_name is invalid"},
      {updaterJSON(), layoutWith("..", "config/server.env"), "", "configuration[0].persistent_name is invalid"},
      {updaterJSON(), layoutWith("server.env", "../server.env"), "", "configuration[0].release_path is invalid"},
      {updaterJSON(), layoutJSON, "../key.pem", "public key release path is invalid"},
  };
  for (const Case& c : cases) {
    Release release(c.updater, c.layout);
    BootstrapFilesConfig files = release.files();
    files.publicKeyReleasePath = c.publicKey;
    Result<BootstrapConfig> config = loadBootstrapConfig(files);
    ASSERT_FALSE(config) << c.message;
    EXPECT_EQ(config.error().message(), c.message);
  }
}

// An empty file, a file one byte over the limit and a directory path all fail with the same
// message, prefixed "load updater config: ".
TEST(LoadBootstrapConfig, JSONFilesMustBeSmallRegularFiles) {
  Release release;
  const std::string path = release.dir.join("updater/config.json");
  const std::string suffix = " must be a non-empty regular file no larger than 1048576 bytes";
  struct Case {
    std::string configPath;
    std::string content;  // written when the path is the configuration file
    std::string message;
  };
  const Case cases[] = {
      {path, "", "load updater config: " + path + suffix},
      {path, std::string(1048577, ' '), "load updater config: " + path + suffix},
      {release.dir.join("updater"), "", "load updater config: " + release.dir.join("updater") + suffix},
  };
  for (const Case& c : cases) {
    // Only cases that name the configuration file rewrite it; the directory case leaves the file
    // untouched.
    if (c.configPath == path) release.dir.write("updater/config.json", c.content);
    BootstrapFilesConfig files = release.files();
    files.updaterConfigPath = c.configPath;
    Result<BootstrapConfig> config = loadBootstrapConfig(files);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
  }
  // Exactly the limit is fine as far as size goes.
  std::string padded = updaterJSON();
  // Trailing spaces are valid JSON whitespace, so the padded document still parses at exactly
  // 1048576 bytes.
  padded.resize(1048576, ' ');
  release.dir.write("updater/config.json", padded);
  EXPECT_TRUE(loadBootstrapConfig(release.files()));
}

}  // namespace
}  // namespace vx::steps::updater
