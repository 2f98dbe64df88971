// Managed releases: every version in its own directory under the install
// root, a current link naming the active one, the operator's settings kept
// once outside them, and the update service's versioned executable. The
// update operation stages, activates and, after a late failure, rolls back.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "installer/product.h"
#include "product/config.h"
#include "product/paths.h"
#include "workflow/plan.h"

namespace vx::product {

// The host locations of the managed layout. Tests point them into a
// temporary directory; the installer always uses the defaults.
struct ManagedLayout {
  std::string installRoot = "/opt/vexidor";
  std::string configRoot = "/etc/vexidor";
  std::string updaterRoot = "/opt/vexidor/updater";
  std::string updaterConfig = "/etc/vexidor-updater/config-v2.json";
  std::string updaterUnit = "/etc/systemd/system/vexidor-updater.service";
  std::string updaterSocket = "/run/vexidor-updater/updater.sock";
  std::string journal = "/var/lib/vexidor-installer/operation.json";
};

// "stage-managed-release": copies the delivery at config.root to `managedRoot`
// and links the persistent settings into it.
workflow::Step stageManagedReleaseStep(const Config& config, const std::string& managedRoot,
                                       const ManagedLayout& layout = {});

// "activate-managed-release": switches the application and the update
// service to the release and installs the service's configuration.
workflow::Step activateManagedReleaseStep(const Config& config, const std::string& version, const Paths& release,
                                          const ManagedLayout& layout = {});

// "bootstrap-kelvane": installs the update service's binary and registers
// the delivery at config.root with the service.
workflow::Step bootstrapUpdaterStep(const Config& config, const std::string& version,
                                    const ManagedLayout& layout = {});

// "skip-kelvane": the development mode without an update service.
workflow::Step skipUpdaterStep();

// "version:sha256(release.json):release digest", with ":security-policy"
// appended when the policy is installed too.
Result<std::string> updateIdentity(const std::string& root, const std::string& version, bool securityPolicy);

// The resolved directory current names, or "" when there is none.
Result<std::string> currentManagedRelease(const ManagedLayout& layout = {});

// Restarts the release current names, awaits its health and removes the
// operation journal, so the next update starts afresh.
Error rollbackCurrentRelease(const Context& ctx, Writer& output, const Config& config,
                             const ManagedLayout& layout = {});

// The product's recovery: the rollback above after a failed update whose
// failure may have touched the running application.
Error recoverUpdate(const Context& ctx, const installer::Operation& operation, Writer& output, const Error& runErr,
                    const Config& config, const ManagedLayout& layout = {});

// False when the update service started this installer (it passed its
// lock descriptor) and restarts itself afterwards.
bool updaterRestartRequired();

// root/bin/name when that is a regular file, else root/dist/bin/name.
std::string releaseBinary(const std::string& root, std::string_view name);

// Replace `path` through `path`.new and a rename; the parent directory is
// created with mode 0755. A leftover `path`.new is removed first.
Error atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
// As atomicWriteFile with the content of `source`, copied in chunks.
// Errors: "read SOURCE: ...", "install DESTINATION: ...".
Error atomicCopyFile(const std::string& source, const std::string& destination, mode_t mode);
// Points `link` at `target` through `link`.new and a rename.
Error replaceSymlinkLocal(const std::string& target, const std::string& link);

}  // namespace vx::product
