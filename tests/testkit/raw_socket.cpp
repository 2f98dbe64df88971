/*
 * Small blocking helpers over a Unix stream socket that report problems through gtest assertions
 * rather than exceptions, so a test can send malformed traffic and read back whatever the peer
 * answers.
 */
#include "tests/testkit/raw_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace vx::testkit {

UniqueFd connectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes, so the zeroed addr keeps the path terminated; a
  // longer path is cut short.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readUntilClosed(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error are both treated as the peer staying silent.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
      ADD_FAILURE() << "the peer kept the connection open";
      return out;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vx::testkit
