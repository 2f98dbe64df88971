// Running a docker command for its (short) textual answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "command/command.h"

namespace vx::steps::docker {

// The command's combined output trimmed of surrounding white space, or the
// command's error alone. Only the first 64 KiB of output are kept.
Result<std::string> commandOutput(const Context& ctx, command::Runner& runner, const std::string& name,
                                  std::vector<std::string> args);

// The trimmed output together with the command's error (empty on success).
std::pair<std::string, Error> inspectOutput(const Context& ctx, command::Runner& runner,
                                            const std::string& name, std::vector<std::string> args);

}  // namespace vx::steps::docker
