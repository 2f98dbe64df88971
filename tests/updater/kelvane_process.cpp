/*
 * Starts the kelvane binary with posix_spawn under a merged environment. Its input and output go
 * to /dev/null and its standard error to a log file. Tests can then poll its Unix socket, signal
 * it and reap it. pid_ is the only state: every path that reaps the child sets it to -1, so a
 * later stop, wait or destructor does nothing. request sends a single HTTP call over the socket.
 */
#include "tests/updater/kelvane_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"
#include "tests/testkit/temp_dir.h"

extern char** environ;

namespace vx::updatertest {
namespace {

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

KelvaneProcess::KelvaneProcess(std::vector<std::string> env, std::string logPath) : logPath_(std::move(logPath)) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  for (const std::string& add : env) {
    // The name keeps its '='. Adding "A=1" therefore removes an inherited "A=..." entry but keeps
    // "AB=...".
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name); });
    entries.push_back(add);
  }
  std::vector<char*> envp;
  // envp points into `entries`, so `entries` must stay alive until posix_spawn returns.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kelvaneProgram;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The log is truncated on each start, so it holds only this run's standard error.
  posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << program << ": " << std::strerror(rc);
  if (rc != 0) pid_ = -1;
}

KelvaneProcess::~KelvaneProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

bool KelvaneProcess::waitForSocket(const std::string& socket) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < giveUp) {
    int status = 0;
    // A child that was already reaped, or that has just exited, will never serve. The failure
    // message includes its log.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "kelvane ended before serving: " << log();
      pid_ = -1;
      return false;
    }
    // Each try uses a fresh socket and is retried every 5 ms for up to 20 seconds. copy leaves the
    // last byte of sun_path zero.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "kelvane did not open " << socket;
  return false;
}

int KelvaneProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait();
}

int KelvaneProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 2 ms. After 30 seconds it adds a failure, kills the child and then blocks until
  // the child is reaped.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "kelvane did not end";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  // A death by signal, including the forced kill above, gives -1.
  return exitStatus(status);
}

std::string KelvaneProcess::log() const {
  Result<std::string> text = readFile(logPath_);
  return text ? *text : std::string();
}

Result<http::Response> request(const std::string& socket, std::string method, std::string path, std::string body) {
  // Requests go over `socket` with a 30 second timeout. Proxy settings from the environment are
  // not used.
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(30), .proxyFromEnvironment = false});
  http::Request r{.method = std::move(method), .url = "http://localhost" + path, .unixSocket = socket};
  r.body = std::move(body);
  return client.send(Context::background(), r);
}

}  // namespace vx::updatertest
