/*
 * Turns a command line into an exit status. Utility commands go first, then the protocol check,
 * option parsing, the version flags and the product's validation; these all come before any
 * elevation, signal handling or locking. A re-run with privileges ends here with that run's
 * status, and only the process that does the work installs signal handling, takes the lock (unless
 * it is a dry run or the product has no lock path) and runs the plan.
 */
#include "installer/main.h"

#include <optional>

#include "core/signals.h"
#include "installer/lock.h"
#include "installer/options.h"
#include "installer/privileges.h"
#include "installer/run.h"
#include "installer/utility.h"

namespace vx::installer {

namespace {

// Any failure to write the message is ignored; the status is returned either way.
int failWith(const Error& err, int status) {
  (void)standardError().write(fmt::format("Ошибка: {}\n", err.message()));
  return status;
}

}  // namespace

int main(const Product& product, std::span<const std::string> commandLine) {
  // An empty command line gives empty arguments instead of an out-of-range subspan.
  const std::span<const std::string> args =
      commandLine.empty() ? commandLine : commandLine.subspan(1);

  // Handled before the protocol check, so utility commands still work for a product with an
  // invalid protocol version.
  if (UtilityResult utility = runUtilityCommand(args, standardError()); utility.handled) return utility.status;

  auto protocol = productProtocolVersion(product);
  // An invalid protocol version fails with status 2 even when only --version was asked for.
  if (!protocol) return failWith(protocol.error(), 2);
  auto parsed = parseOptions(args, product.registerFlags);
  if (!parsed) return failWith(parsed.error(), 2);
  // --version wins when both version flags are given.
  if (parsed->printVersion) {
    (void)standardOutput().write(product.version + "\n");
    return 0;
  }
  if (parsed->printProtocolVersion) {
    (void)standardOutput().write(fmt::format("{}\n", *protocol));
    return 0;
  }
  const Options& options = parsed->options;
  if (product.validateOptions) {
    if (Error err = product.validateOptions()) return failWith(err, 2);
  }

  // Elevation comes before the signal handling and the lock, so that only
  // the process that does the work holds the lock.
  if (!options.dryRun && product.needsPrivileges && product.needsPrivileges(options.operation)) {
    auto elevation = elevatePrivileges(commandLine);
    if (!elevation) return failWith(elevation.error(), 1);
    // A negative status from the re-run, which ended by a signal, becomes 255.
    if (elevation->handled) return elevation->status < 0 ? 255 : elevation->status;
  }

  SignalContext signals(Context::background());
  const Context& ctx = signals.context();

  // Declared after `signals`, so the lock is released first when main returns, once the run is
  // over.
  std::optional<UniqueFd> lock;
  if (!options.dryRun && !product.lockPath.empty()) {
    auto acquired = acquireInstallerLock(product.lockPath);
    if (!acquired) return failWith(acquired.error(), 1);
    lock.emplace(std::move(*acquired));
  }

  if (Error err = run(ctx, options, product)) return failWith(err, 1);
  return 0;
}

}  // namespace vx::installer
