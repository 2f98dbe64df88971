// A command runner that elevates through sudo unless the process is root.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"

namespace vx::steps::system {

// Asks "id -u" before every command (nothing is cached, so a runner made
// before an elevation stays correct after it). As root the command runs
// unchanged; otherwise as `sudoBinary -n -- name args...`, which fails at
// once instead of prompting for a password. Holds no state; shareable.
class PrivilegedRunner final : public command::Runner {
 public:
  // A null runner means a plain ExecRunner; an empty sudoBinary means "sudo".
  explicit PrivilegedRunner(std::shared_ptr<command::Runner> runner = nullptr, std::string sudoBinary = {});

  Error run(const Context& ctx, Writer& output, const command::Spec& spec) override;

 private:
  std::shared_ptr<command::Runner> runner_;
  std::string sudoBinary_;
};

}  // namespace vx::steps::system
