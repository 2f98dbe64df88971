// The Vexidor product as the installer framework sees it.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"
#include "core/error.h"
#include "installer/product.h"
#include "product/config.h"

namespace vx::product {

inline constexpr const char* kLockPath = "/run/vexidor-installer.lock";
inline constexpr const char* kJournalPath = "/var/lib/vexidor-installer/operation.json";

// The local Docker sockets tried in order when the endpoint is "auto".
inline const std::vector<std::string> kDockerSockets = {
    "unix:///var/run/docker.sock", "unix:///run/docker.sock", "unix:///var/run/docker/docker.sock"};

// The descriptor for `config`, which must outlive it. Every product step
// shares one endpoint-pinning runner around `base` (the plain ExecRunner
// when null); it is stored in the configuration.
installer::Product newProduct(Config& config, std::string version, std::shared_ptr<command::Runner> base = nullptr);

// True when a failed run stopped in a step that may already have changed
// the running application.
bool requiresApplicationRollback(const Error& err);

}  // namespace vx::product
