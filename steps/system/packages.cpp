/*
 * Builds a workflow step that installs a list of distribution packages in one command.
 * resolvePackageManager picks the manager: either the exact name the config gives, or the first of
 * apt-get and dnf whose --version probe succeeds through the step's runner. The step then runs an
 * optional apt-get update and the install through that same runner, so the default
 * PrivilegedRunner elevates every command. Probe output is discarded, while update and install
 * output go to the step's writer.
 */
#include "steps/system/packages.h"

#include "core/text.h"
#include "steps/system/privileged_runner.h"

namespace vx::steps::system {

Result<PackageManager> resolvePackageManager(const Context& ctx, command::Runner& runner,
                                             const PackageManager& manager) {
  // Known names return without running anything, so no probe reaches the runner. Matching is
  // exact, so "APT-GET" falls to the unsupported branch.
  if (manager == aptGet || manager == dnf) return manager;
  if (!manager.empty()) return fail(errorf("unsupported package manager {}", quote(manager)));
  for (std::string_view candidate : {aptGet, dnf}) {
    DiscardWriter discard;
    // A run with no error means the program answered. Any failure, including not found, moves on
    // to the next candidate.
    if (!runner.run(ctx, discard, command::Spec{.name = std::string(candidate), .args = {"--version"}})) {
      return PackageManager(candidate);
    }
  }
  // Under a cancelled context the probes fail too, so cancellation is reported as itself rather
  // than as missing managers.
  if (Error err = ctx.err()) return fail(err);
  return fail(Error::make("neither apt-get nor dnf is available"));
}

workflow::Step installPackages(InstallPackagesConfig config) {
  if (config.id.empty()) config.id = "install-system-packages";
  if (config.title.empty()) config.title = "Установка системных компонентов";
  if (!config.runner) config.runner = std::make_shared<PrivilegedRunner>();

  workflow::Step step{.id = config.id, .title = config.title, .description = config.description};
  step.run = [config = std::move(config)](const Context& ctx, Writer& out) -> Error {
    if (Error err = ctx.err()) return err;
    if (config.packages.empty()) return Error::make("system package list is empty");
    Result<PackageManager> manager = resolvePackageManager(ctx, *config.runner, config.manager);
    if (!manager) return manager.error();

    if (*manager == aptGet) {
      if (config.updateIndex) {
        if (Error err = config.runner->run(ctx, out, command::Spec{.name = "apt-get", .args = {"update"}})) {
          return errorf("update apt package index: {}", err);
        }
      }
      // Passing DEBIAN_FRONTEND through env puts it on the command line, so it stays with apt-get
      // when the runner rewrites the command as sudo -n -- env ...
      command::Spec install{.name = "env", .args = {"DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y"}};
      install.args.insert(install.args.end(), config.packages.begin(), config.packages.end());
      if (Error err = config.runner->run(ctx, out, install)) return errorf("install apt packages: {}", err);
      return {};
    }

    // Resolution returns only apt-get or dnf, so this path is dnf, and updateIndex is ignored
    // here.
    command::Spec install{.name = "dnf", .args = {"install", "-y"}};
    install.args.insert(install.args.end(), config.packages.begin(), config.packages.end());
    if (Error err = config.runner->run(ctx, out, install)) return errorf("install dnf packages: {}", err);
    return {};
  };
  return step;
}

}  // namespace vx::steps::system
