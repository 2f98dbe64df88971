// Registering a release with the update service: the managed copy of the
// release, its persistent configuration, the service's files, the switch of
// the current link and the wait for the service's socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command/command.h"
#include "core/context.h"
#include "core/error.h"
#include "workflow/plan.h"

namespace vx::steps::updater {

// A configuration file of the release that lives outside it, kept across
// updates, with a link left at its place in the release.
struct ConfigurationFile {
  std::string releasePath;     // relative to the managed release
  std::string persistentName;  // plain file name under the configuration root
};

// A file installed into the managed release.
struct ReleaseAsset {
  std::string source;       // absolute
  std::string releasePath;  // relative to the managed release
  mode_t mode = 0;
};

// A file installed at a system location.
struct Asset {
  std::string source;  // absolute
  std::string target;  // absolute
  mode_t mode = 0;
};

struct BootstrapConfig {
  // Null: a PrivilegedRunner with its defaults.
  std::shared_ptr<command::Runner> runner;
  std::string releaseRoot;
  std::string releaseVersion;
  std::string installRoot;
  std::string configRoot;
  std::vector<ConfigurationFile> configuration;
  // Relative paths deleted from the managed copy.
  std::vector<std::string> excludedFiles;
  std::vector<ReleaseAsset> releaseAssets;
  std::vector<Asset> assets;
  std::string serviceName;
  std::string socketPath;
  std::chrono::nanoseconds readinessTimeout{0};
  std::chrono::nanoseconds readinessInterval{0};
};

// What a product supplies when the rest comes from the release's own files.
struct BootstrapFilesConfig {
  std::shared_ptr<command::Runner> runner;
  std::string releaseRoot;
  std::string releaseVersion;
  // The release's copy of the update service's configuration file.
  std::string updaterConfigPath;
  // The release's release-layout.json.
  std::string releaseLayoutPath;
  // Relative path of the release's public key file; empty: none installed.
  std::string publicKeyReleasePath;
  // Relative asset source -> absolute file used instead.
  std::map<std::string, std::string> sourceOverrides;
  std::vector<std::string> excludedFiles;
  std::vector<ReleaseAsset> releaseAssets;
  std::vector<Asset> additionalAssets;
  std::string serviceName;
  std::chrono::nanoseconds readinessTimeout{0};
  std::chrono::nanoseconds readinessInterval{0};
};

// The step "bootstrap-kelvane". Every change on the host runs through the
// runner with install, cp, rm, ln, mv and systemctl.
workflow::Step bootstrap(BootstrapConfig config);

// The same step, with the configuration read from the release's files when
// it runs.
workflow::Step bootstrapFromFiles(BootstrapFilesConfig config);

// The validated configuration described by the release's files.
Result<BootstrapConfig> loadBootstrapConfig(const BootstrapFilesConfig& config);

// The configuration's own checks; the first failure is the result.
Error validateConfig(const BootstrapConfig& config);

// Polls GET /v1/status on the socket until it answers with a 2xx status,
// for at most `timeout`, every `interval` (250 ms when zero).
Error waitForStatus(const Context& ctx, const std::string& socketPath, std::chrono::nanoseconds timeout,
                    std::chrono::nanoseconds interval);

// Non-empty, not absolute, and cleaned neither "." nor leaving its base.
bool safeRelativePath(const std::string& path);
// Non-empty, neither "." nor "..", without "/".
bool safeFilename(const std::string& name);

}  // namespace vx::steps::updater
