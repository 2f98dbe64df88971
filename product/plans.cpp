/*
 * Builds each operation's step list from the shared preflight checks and the product's step
 * factories. buildSteps first rejects option combinations, then picks the release root and appends
 * steps in the order the installer runs them. For update the root is the managed release directory
 * of the version, so the staging step comes first and every later step, including preflight's
 * environment and compose checks, works on the staged copy.
 */
#include "product/plans.h"

#include "product/environment.h"
#include "product/health.h"
#include "product/images.h"
#include "product/managed_release.h"
#include "product/services.h"
#include "steps/docker/check.h"
#include "steps/system/host_checks.h"

namespace vx::product {

// Rejects the security-policy option outright, then lists OS, architecture, command and Docker
// checks before the steps that read files under release.
Result<installer::StepList> preflightSteps(const Config& config, const Paths& release) {
  if (config.installSecurityPolicy) {
    return fail(Error::make("security policy installation is not available in this build"));
  }
  installer::StepList steps;
  steps.push_back(steps::system::requireLinux());
  steps.push_back(steps::system::requireArchitecture({"amd64"}));
  steps.push_back(steps::system::requireCommands({"cp", "install", "ln", "mv", "rm", "systemctl", "systemd-run"}));
  // The updater protocol bridge and the Docker preparation take their
  // places here, before the Docker check.
  steps.push_back(steps::docker::check(
      {.runner = config.runner, .binary = "docker", .minEngine = "24.0.0", .minCompose = "2.20.0"}));
  // Compose validation follows environment preparation because it checks both stacks with the
  // prepared env files.
  steps.push_back(prepareEnvironmentStep(config, release));
  steps.push_back(validateComposeStep(config, release));
  return steps;
}

Result<installer::StepList> buildSteps(const Config& config, const std::string& version,
                                       const installer::Operation& operation) {
  // Option checks come first, so a misfit fails before any step is built.
  if (config.purge && operation != "uninstall") {
    return fail(Error::make("--purge поддерживается только для операции uninstall"));
  }
  if (config.installSecurityPolicy && operation != "install" && operation != "update") {
    return fail(Error::make("--install-security-policy поддерживается только для операций install и update"));
  }
  const Paths root = newPaths(config.root);
  // For update, e.g. version v1.2.6 gives /opt/vexidor/releases/v1.2.6 whatever config.root is;
  // the other operations work on config.root.
  const Paths release = operation == "update" ? newPaths(joinPath(kManagedReleasesDir, version)) : root;
  auto preflight = preflightSteps(config, release);
  // A preflight error ends every operation, even one that uses none of its steps.
  if (!preflight) return fail(preflight.error());
  installer::StepList steps;
  if (operation == "preflight") return *preflight;
  if (operation == "install") {
    steps = std::move(*preflight);
    steps.push_back(acquireImagesStep(config, release));
    steps.push_back(applyServicesStep(config, release));
    steps.push_back(healthStep(config, release));
    // The bootstrap step gets the default layout.
    steps.push_back(config.devSkipUpdater ? skipUpdaterStep() : bootstrapUpdaterStep(config, version));
    return steps;
  }
  if (operation == "update") {
    // Staging precedes preflight so that preflight reads the managed copy; activation comes last,
    // only after health has passed.
    steps.push_back(stageManagedReleaseStep(config, release.root));
    steps.insert(steps.end(), preflight->begin(), preflight->end());
    steps.push_back(acquireImagesStep(config, release));
    steps.push_back(applyServicesStep(config, release));
    steps.push_back(healthStep(config, release));
    steps.push_back(activateManagedReleaseStep(config, version, release));
    return steps;
  }
  if (operation == "apply") {
    steps.push_back(prepareEnvironmentStep(config, release));
    steps.push_back(applyServicesStep(config, release));
    return steps;
  }
  if (operation == "health") return installer::StepList{healthStep(config, release)};
  if (operation == "rollback") return installer::StepList{rollbackServicesStep(config, release)};
  // uninstall contributes no steps of its own here.
  if (operation == "uninstall") return steps;
  return fail(errorf("unsupported Vexidor installer operation: {}", operation));
}

}  // namespace vx::product
