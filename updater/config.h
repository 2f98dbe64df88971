// The update service's configuration: one JSON file, validated once at start
// into a read-only Config.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vx::updater {

// The updater protocol this build speaks; signed metadata may require at most this.
inline constexpr int updaterProtocolVersion = 3;
// The newest lifecycle protocol spoken with a release's installer.
inline constexpr int maxInstallerProtocolVersion = 2;

inline constexpr std::string_view defaultConfigPath = "/etc/kelvane/config.json";
inline constexpr std::string_view defaultReleaseChannel = "stable";
inline constexpr int64_t defaultMaxBundleSize = 53687091200;  // 50 GiB
inline constexpr std::chrono::nanoseconds defaultTimeout = std::chrono::hours(2);

using ArgList = std::optional<std::vector<std::string>>;  // absent vs. present (maybe empty)

struct SecurityPreflightConfig {
  std::string serviceName;
  std::vector<std::string> backendSocketCheck;
};

struct InstallerConfig {
  std::string path;
  int protocolVersion = 0;
  ArgList updateArgs;
  ArgList preflightArgs;
  ArgList applyArgs;
  ArgList healthArgs;
  ArgList rollbackArgs;
};

struct SelfUpdateAsset {
  std::string source;
  std::string target;
  std::string mode;
};

struct VersionedUpdater {
  std::string source;
  std::string releasesDir;
  std::string currentLink;
  std::string mode;
};

struct SelfUpdateConfig {
  std::vector<SelfUpdateAsset> assets;
  std::vector<std::string> postCommand;
  std::optional<VersionedUpdater> versioned;
};

struct Config {
  std::string productID;
  std::string releaseChannel;
  std::string socketPath;
  std::string stateDir;
  std::string installRoot;
  std::string configDir;
  std::string publicKeyPath;
  std::string latestURL;
  std::string offlineBundleName;
  std::string deployArchiveName;
  int64_t maxBundleSize = defaultMaxBundleSize;
  std::chrono::nanoseconds downloadTimeout = defaultTimeout;
  std::chrono::nanoseconds operationTimeout = defaultTimeout;
  std::string operationLockPath;
  std::string manualCommand;
  SecurityPreflightConfig securityPreflight;
  std::map<std::string, std::string> managedEnvironment;
  InstallerConfig installer;
  SelfUpdateConfig selfUpdate;
};

// The file as written, before defaults and rules.
struct ConfigFile {
  std::string productID;
  std::string releaseChannel;
  std::string socketPath;
  std::string stateDir;
  std::string installRoot;
  std::string configDir;
  std::string publicKeyPath;
  std::string latestURL;
  std::string offlineBundleName;
  std::string deployArchiveName;
  int64_t maxBundleSize = 0;
  std::string downloadTimeout;
  std::string operationTimeout;
  std::string operationLockPath;
  std::string manualUpdateCommand;
  SecurityPreflightConfig securityPreflight;
  std::map<std::string, std::string> managedEnvironment;
  InstallerConfig installer;
  SelfUpdateConfig selfUpdate;
};

// Largest configuration file read.
inline constexpr size_t maxConfigFileSize = 1 << 20;

// Reads the file named by KELVANE_CONFIG (or the default path) and validates it.
Result<Config> loadConfig();
// Decodes the file's bytes (one JSON object, unknown keys refused).
Result<ConfigFile> decodeConfig(std::string_view data);
// Applies the rules and defaults; messages name the offending key.
Result<Config> validate(const ConfigFile& file);

// The value of a "{version}" template for a release version.
std::string substituteVersion(std::string_view name, std::string_view version);

}  // namespace vx::updater
