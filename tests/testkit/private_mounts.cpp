/*
 * Starts a program with fork and execve and builds its environment from the test's own plus the
 * run's overrides. When binds or tmpfs mounts are requested, the child first enters a private
 * mount namespace and applies them. The parent drains the child's standard output and error
 * through two pipes with poll, and enforces the optional time limit by killing the process group.
 * It then reaps the child and turns its wait status into one number. failInChild is how the child
 * reports its own setup errors, since it must not return into the test.
 */
#include "tests/testkit/private_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vx::testkit {

namespace {

// Text before the first '='; a string without '=' comes back whole, because find then returns
// npos.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's environment minus every name the run overrides or unsets, followed by the run's own
// entries, so an override replaces rather than duplicates: with PATH=/x in env, the inherited PATH
// is skipped and PATH=/x is appended at the end.
std::vector<std::string> childEnvironment(const PrivateRun& run) {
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

}  // namespace

void failInChild(const char* what) {
  // Saved first because the writes below may change errno.
  const int code = errno;
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  const char* text = std::strerror(code);
  (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

PrivateResult runPrivate(const PrivateRun& run) {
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
    // Its own group, so that the limit ends everything it started.
    if (run.limit) ::setpgid(0, 0);
    // Standard input becomes /dev/null; the pipe ends were opened with O_CLOEXEC, so only the dup2
    // copies on 1 and 2 survive execve.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) {
      failInChild("redirect");
    }
    if (!run.binds.empty() || !run.tmpfs.empty()) {
      if (::unshare(CLONE_NEWNS) != 0) failInChild("unshare");
      // Marks every mount private, recursively, so that the binds and tmpfs mounts made next do
      // not propagate back to the test's namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failInChild("mount private");
      for (const auto& b : run.binds) {
        if (::mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0) failInChild(b.target.c_str());
      }
      for (const auto& path : run.tmpfs) {
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
          failInChild(path.c_str());
        }
      }
    }
    if (!run.dir.empty() && ::chdir(run.dir.c_str()) != 0) failInChild("chdir");
    if (run.beforeExec) run.beforeExec();
    ::execve(argv[0], argv.data(), envp.data());
    failInChild("execve");
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  PrivateResult result;
  // Without a limit the deadline is computed but never read.
  const auto deadline = std::chrono::steady_clock::now() + run.limit.value_or(std::chrono::milliseconds(0));
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    int wait = -1;
    if (run.limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !result.killed) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.killed = true;
      }
      // Once killed, each poll waits at most a second, and the first round that sees nothing ends
      // the loop.
      wait = result.killed ? 1000 : static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll");
    // Whatever the killed program left running may hold the pipes open.
    if (ready == 0 && result.killed) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A pipe counts as finished on end of file or on any read error other than EINTR.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: a child ended by SIGKILL (9) yields 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vx::testkit
