#include "tests/installer/isolated_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vx::installertest {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> childEnvironment(const IsolatedRun& run) {
  std::vector<std::string> out;
  auto dropped = [&](const std::string& name) {
    for (const auto& e : run.env) {
      if (nameOf(e) == name) return true;
    }
    for (const auto& u : run.unsetEnv) {
      if (u == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!dropped(nameOf(*e))) out.emplace_back(*e);
  }
  out.insert(out.end(), run.env.begin(), run.env.end());
  return out;
}

[[noreturn]] void childFail(const char* what) {
  const int code = errno;
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  const char* text = std::strerror(code);
  (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

}  // namespace

IsolatedResult runIsolated(const IsolatedRun& run) {
  std::vector<std::string> env = childEnvironment(run);
  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) {
      childFail("redirect");
    }
    if (run.fd3 >= 0) {
      if (run.fd3 == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(run.fd3, 3) < 0) {
        childFail("dup2 3");
      }
    }
    if (!run.runDir.empty()) {
      if (::unshare(CLONE_NEWNS) != 0) childFail("unshare");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("mount private");
      if (::mount(run.runDir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) childFail("mount /run");
    }
    if (!run.dir.empty() && ::chdir(run.dir.c_str()) != 0) childFail("chdir");
    if (run.uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(run.gid) != 0 || ::setuid(run.uid) != 0) childFail("setuid");
    }
    ::execve(argv[0], argv.data(), envp.data());
    childFail("execve");
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  IsolatedResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vx::installertest
