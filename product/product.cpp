/*
 * Builds the installer descriptor for the product. One Docker runner that finds a local socket is
 * created, stored in the configuration and shared by the callbacks. Most callbacks capture
 * `config` by reference, so it must outlive the descriptor. A separate helper reads a failed run's
 * error text to decide whether application rollback is needed.
 */
#include "product/product.h"

#include "product/managed_release.h"
#include "product/plans.h"
#include "steps/docker/local_runner.h"

namespace vx::product {

installer::Product newProduct(Config& config, std::string version, std::shared_ptr<command::Runner> base) {
  auto runner = steps::docker::newAutoHostRunner(std::move(base), kDockerSockets);
  // Steps read the runner from the configuration, and the host lambda holds its own shared pointer
  // to it.
  config.runner = runner;
  config.selectedDockerHost = [runner] { return runner->host(); };

  installer::Product product;
  product.name = "Vexidor";
  product.version = version;
  product.theme = {.accent = "#D75FD7", .running = "#5FAFFF", .success = "#5FD787", .failure = "#FF5F5F"};
  product.buildSteps = [&config, version](const installer::Operation& operation) {
    return buildSteps(config, version, operation);
  };
  product.registerFlags = [&config](FlagSet& flags) { config.configureFlags(flags); };
  product.validateOptions = [&config, runner]() -> Error {
    if (Error err = config.validate()) return err;
    // Pinning happens only after validation succeeds; "auto" leaves socket discovery in place.
    if (config.dockerHost != "auto") runner->setHost(config.dockerHost);
    return {};
  };
  product.needsPrivileges = [](const installer::Operation& operation) {
    return operation == "install" || operation == "update" || operation == "uninstall";
  };
  product.lockPath = kLockPath;
  product.journalPath = kJournalPath;
  product.operationIdentity = [&config, version](const installer::Operation&) {
    return updateIdentity(config.root, version, config.installSecurityPolicy);
  };
  product.currentRelease = [](const installer::Operation&) { return currentManagedRelease(); };
  product.recover = [&config](const Context& ctx, const installer::Operation& operation, Writer& output,
                              const Error& runErr) { return recoverUpdate(ctx, operation, output, runErr, config); };
  return product;
}

bool requiresApplicationRollback(const Error& err) {
  const std::string& text = err.message();
  for (const char* step : {"apply-services", "health", "activate-managed-release"}) {
    // This is a substring search over the whole message, so the step name still matches when other
    // errors wrap it.
    if (text.find(fmt::format("run step \"{}\"", step)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vx::product
