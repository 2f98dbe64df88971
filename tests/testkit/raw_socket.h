// A raw Unix-socket client for requests that a well-behaved HTTP client
// would not send: truncated headers, stalls, bodies longer than declared.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace vx::testkit {

// A connected socket; a failed connect fails the current test.
UniqueFd connectUnix(const std::string& path);
// Sends all of `data`, stopping quietly when the peer has gone.
void sendAll(int fd, std::string_view data);
// Everything the peer sends until it closes the connection. A peer that
// stays silent for `quiet` fails the test instead of hanging it.
std::string readUntilClosed(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(20));

}  // namespace vx::testkit
