// A command runner that sends every docker command to one local Engine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/command.h"

namespace vx::steps::docker {

inline constexpr const char* kDefaultEndpoint = "unix:///var/run/docker.sock";

// Wraps a runner. A command named exactly "docker" gets "--host <endpoint>"
// in front of its arguments and runs without DOCKER_HOST and DOCKER_CONTEXT,
// so the operator's Docker settings never redirect it. The endpoint is the
// first candidate that answers `docker info`, probed on first use; it is
// kept for good once found or set. Every other command passes through
// untouched. Safe to use from several threads.
class LocalRunner final : public command::Runner {
 public:
  LocalRunner(std::shared_ptr<command::Runner> base, std::vector<std::string> candidates);

  Error run(const Context& ctx, Writer& output, const command::Spec& spec) override;

  // The endpoint in use, or the one that would be tried first; never probes.
  std::string host() const;
  // Pins the endpoint (the default one when empty); probing stops for good.
  void setHost(std::string endpoint);

 private:
  std::string resolveHost(const Context& ctx);

  std::shared_ptr<command::Runner> base_;
  mutable std::mutex mu_;
  std::string host_;
  std::vector<std::string> candidates_;
};

// A LocalRunner around `base` (the plain ExecRunner when null) probing the
// candidate endpoints in order.
std::shared_ptr<LocalRunner> newAutoHostRunner(std::shared_ptr<command::Runner> base,
                                               std::vector<std::string> candidates);

}  // namespace vx::steps::docker
