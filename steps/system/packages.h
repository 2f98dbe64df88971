// Installing distribution packages with apt-get or dnf.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"
#include "workflow/plan.h"

namespace vx::steps::system {

// Names a package manager; "apt-get" and "dnf" are the ones we drive.
using PackageManager = std::string;
inline constexpr std::string_view aptGet = "apt-get";
inline constexpr std::string_view dnf = "dnf";

struct InstallPackagesConfig {
  std::string id;     // default "install-system-packages"
  std::string title;  // default "Установка системных компонентов"
  std::string description;
  // Null means a PrivilegedRunner with its defaults.
  std::shared_ptr<command::Runner> runner;
  // Empty means: probe for apt-get, then dnf.
  PackageManager manager;
  // Installed in one command, in this order.
  std::vector<std::string> packages;
  // Refresh the package index first (apt-get only).
  bool updateIndex = false;
};

workflow::Step installPackages(InstallPackagesConfig config);

// The manager to use: a known one as given, otherwise the first of apt-get
// and dnf that answers --version through `runner`.
Result<PackageManager> resolvePackageManager(const Context& ctx, command::Runner& runner,
                                             const PackageManager& manager);

}  // namespace vx::steps::system
