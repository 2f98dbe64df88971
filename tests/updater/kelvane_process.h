// The built kelvane as a long-running process with its own configuration,
// and the ways a client talks to its socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "http/client.h"
#include "tests/testkit/raw_socket.h"

namespace vx::updatertest {

inline const std::string kelvaneProgram = VX_BIN_DIR "/kelvane";

class KelvaneProcess {
 public:
  // Starts kelvane with `env` (KEY=VALUE) added to the test's environment;
  // its standard error goes to `logPath`.
  KelvaneProcess(std::vector<std::string> env, std::string logPath);
  // Kills the process if it still runs.
  ~KelvaneProcess();
  KelvaneProcess(const KelvaneProcess&) = delete;
  KelvaneProcess& operator=(const KelvaneProcess&) = delete;

  // Waits until `socket` accepts connections; false (and a test failure)
  // when the process ends first or takes unreasonably long.
  bool waitForSocket(const std::string& socket);
  // Sends `signal` and returns the exit status (-1 for a death by signal).
  int stop(int signal);
  // Waits for the process to end by itself; returns its exit status.
  int wait();
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// One request on the socket.
Result<http::Response> request(const std::string& socket, std::string method, std::string path,
                               std::string body = {});

// Raw connections for requests that a well-behaved client would not send.
using testkit::connectUnix;
using testkit::sendAll;
// What the server sends until it closes the connection.
inline std::string readAll(int fd) { return testkit::readUntilClosed(fd); }

}  // namespace vx::updatertest
