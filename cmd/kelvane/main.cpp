// kelvane: the update service. Loads its configuration, then serves the
// update API on its Unix socket until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/context.h"
#include "core/io.h"
#include "core/options.h"
#include "core/signals.h"
#include "updater/config.h"
#include "updater/log.h"
#include "updater/service.h"

namespace {

// Ends without waiting for an operation thread: an operation that is still
// running ends with the process, and the next start reports it.
[[noreturn]] void finish(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  using updater::logError;

  FlagSet flags("kelvane", standardError());
  bool printVersion = false;
  flags.boolVar(&printVersion, "version", false, "print kelvane version");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.parse(args)) return is(err, errHelp()) ? 0 : 2;
  if (printVersion) {
    (void)standardOutput().write(fmt::format("kelvane {} (protocol {})\n", KELVANE_VERSION,
                                             updater::updaterProtocolVersion));
    return 0;
  }

  SignalContext signals(Context::background());
  Result<updater::Config> config = updater::loadConfig();
  if (!config) {
    logError("failed to load updater config", {{"error", config.error().message()}});
    finish(1);
  }
  Result<std::unique_ptr<updater::Service>> service = updater::Service::create(std::move(*config));
  if (!service) {
    logError("failed to create updater", {{"error", service.error().message()}});
    finish(1);
  }
  if (Error err = (*service)->run(signals.context())) {
    logError("updater stopped", {{"error", err.message()}});
    finish(1);
  }
  finish(0);
}
