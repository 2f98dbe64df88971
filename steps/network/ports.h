// Port probes: free TCP ports on this host and ports Compose containers publish.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "command/command.h"
#include "core/context.h"
#include "core/error.h"

namespace vx::steps::network {

// True when an IPv4 listener can be opened on 0.0.0.0:port right now.
// Ports outside 1..65535 are never available. Never fails.
bool tcpPortAvailable(int port);

// Host ports published by the running containers of the given Compose
// projects, read from `docker ps`. Unpublished ports and port ranges are
// left out.
Result<std::set<int>> dockerPublishedPorts(const Context& ctx, command::Runner* runner,
                                           const std::vector<std::string>& projects);

// Host ports in the "{{.Ports}}" column text of `docker ps`
// ("0.0.0.0:8080->80/tcp, :::8080->80/tcp, 5432/tcp").
std::set<int> parsePublishedPorts(std::string_view listing);

}  // namespace vx::steps::network
