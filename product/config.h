// The product's configuration for one installer run: defaults, options,
// validation and the --set override list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "core/error.h"
#include "core/options.h"

namespace vx::product {

struct Config {
  // Release root: the unpacked delivery.
  std::string root;
  // Limit for waiting on services (database readiness, HTTP health).
  std::chrono::nanoseconds timeout{std::chrono::minutes(5)};
  // "auto" or a local "unix://" socket URL.
  std::string dockerHost = "auto";
  bool noPull = false;
  std::string offlineImages;
  // "auto", "empty", "file" or "remote".
  std::string rudoVOSource = "auto";
  std::string rudoVODumpDir;
  bool devSkipUpdater = false;
  bool installDocker = false;
  bool installSecurityPolicy = false;
  bool purge = false;
  // Ordered KEY=VALUE overrides from --set and the interactive questions.
  std::vector<std::string> environmentSets;

  // Port probe; unset means the host's TCP probe.
  std::function<bool(int)> checkPortAvailable;
  // The runner every product step uses (set by newProduct).
  std::shared_ptr<command::Runner> runner;
  // The Docker endpoint in use (set by newProduct).
  std::function<std::string()> selectedDockerHost;
  std::string osReleasePath = "/etc/os-release";

  // Registers the product's options; each writes straight into its field.
  void configureFlags(FlagSet& flags);
  // Checks and normalises the fields in place; the first failure stops.
  Error validate();

  std::string currentDockerHost() const;
  bool hasEnvironmentOverride(std::string_view key) const;
  void setEnvironmentOverride(std::string_view key, std::string_view value);
};

// Defaults: the working directory as root (or "."), five minutes, "auto",
// and the offline image directory from PRODUCT_UPDATE_OFFLINE_IMAGES.
Config defaultConfig();

// "auto" or "unix://" followed by a clean absolute socket path.
Result<std::string> normalizeDockerHost(std::string_view value);

}  // namespace vx::product
