// Whether the Docker tool, its Compose plugin and the Engine answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"

namespace vx::steps::docker {

struct Status {
  bool cli = false;      // the docker command answers
  bool compose = false;  // the Compose plugin answers
  bool daemon = false;   // the Engine answers
  std::vector<std::string> problems;  // one per failed probe, in probe order

  bool ready() const { return cli && compose && daemon; }
  // The problems joined with "; ".
  std::string details() const;
};

// Probes `binary --version`, `binary compose version --short` and, when the
// tool answered, `binary info --format {{.ServerVersion}}`. Never fails:
// what does not answer is reported in the problems. A null runner means the
// plain ExecRunner, an empty binary "docker".
Status inspect(const Context& ctx, command::Runner* runner, std::string_view binary = {});

// True when a systemd unit for Docker is installed (`systemctl cat
// docker.service` succeeds). A null runner means the plain ExecRunner.
bool dockerServiceAvailable(const Context& ctx, command::Runner* runner);

}  // namespace vx::steps::docker
