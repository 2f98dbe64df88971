/*
 * Runs a program with posix_spawn in its own process group, with an environment built by
 * command::commandEnvironment from the run's overrides. Standard input comes from a memory file or
 * /dev/null, and extra descriptors are placed at 3 and up. Output and error are read through pipes
 * until both close or the timeout passes; the child is then reaped, and killed with its group if
 * it overruns. A failure to start becomes a test failure through notStarted rather than an
 * exception.
 */
#include "tests/testkit/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command/command.h"
#include "core/fs.h"
#include "core/text.h"

extern char** environ;

namespace vx::testkit {

namespace {

// Records the failure in the running test and returns a result whose err holds the reason; its
// other fields keep their defaults.
ProgramResult notStarted(const ProgramRun& run, const std::string& why) {
  ADD_FAILURE() << "cannot run " << run.program << ": " << why;
  ProgramResult result;
  result.err = why;
  return result;
}

}  // namespace

ProgramResult runProgram(const ProgramRun& run) {
  command::Spec spec{.name = run.program, .env = run.env, .unsetEnv = run.unsetEnv};
  std::vector<std::string> environment = command::commandEnvironment(command::processEnvironment(), spec);
  std::string path = run.program;
  if (path.find('/') == std::string::npos) {
    // Found on the PATH the program gets, so that a fake folder put first
    // there wins over the real tool.
    std::string childPath;
    for (const auto& entry : environment) {
      if (entry.starts_with("PATH=")) childPath = entry.substr(5);
    }
    // Stops at the first absolute directory holding an executable candidate; relative and empty
    // entries are skipped. Example: with PATH=/fake:/usr/bin and both holding the tool, /fake/tool
    // is picked. The <= lets a trailing empty entry be visited.
    for (size_t start = 0; path == run.program && start <= childPath.size();) {
      size_t colon = childPath.find(':', start);
      if (colon == std::string::npos) colon = childPath.size();
      const std::string dir = childPath.substr(start, colon - start);
      const std::string candidate = dir + "/" + run.program;
      if (dir.starts_with('/') && ::access(candidate.c_str(), X_OK) == 0) path = candidate;
      start = colon + 1;
    }
    if (path == run.program) return notStarted(run, run.program + " not found on the program's PATH");
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the name as given, not the resolved path.
  std::vector<std::string> argStore{run.program};
  argStore.insert(argStore.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard input from a memory file: no writer to keep busy, no SIGPIPE.
  UniqueFd input;
  if (run.input) {
    input.reset(::memfd_create("stdin", MFD_CLOEXEC));
    if (!input || ::write(input.get(), run.input->data(), run.input->size()) !=
                      static_cast<ssize_t>(run.input->size()) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0) {
      return notStarted(run, "cannot prepare standard input");
    }
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return notStarted(run, "pipe");
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return notStarted(run, "pipe");
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  // Duplicates land at or above firstFree, so they cannot collide with the target slots 3 to
  // firstFree-1 filled below; e.g. two extras go to slots 3 and 4, from copies at 5 or higher.
  const int firstFree = 3 + static_cast<int>(run.extraFiles.size());
  std::vector<UniqueFd> extras;
  for (int fd : run.extraFiles) {
    extras.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, firstFree));
    if (!extras.back()) return notStarted(run, "bad extra descriptor " + std::to_string(fd));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (input) {
    ::posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Afterwards every descriptor from firstFree up is closed in the child, including these
  // duplicates themselves.
  for (size_t i = 0; i < extras.size(); ++i) {
    ::posix_spawn_file_actions_adddup2(&actions, extras[i].get(), 3 + static_cast<int>(i));
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, firstFree);
  if (!run.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, run.dir.c_str());
  // The child starts with an empty signal mask and default handling for these signals, whatever
  // the test process has blocked or ignored.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // The parent drops its write ends so that the pipes report end of file once the child and its
  // descendants close theirs.
  outWrite.reset();
  errWrite.reset();
  extras.clear();
  input.reset();
  if (rc != 0) return notStarted(run, errnoError(rc).message());

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  char buf[16 * 1024];
  while (outRead || errRead) {
    // Rounded up so that a fraction of a millisecond left still polls instead of counting as
    // expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    // Polls in slices of at most a second so the deadline is rechecked.
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents || fds[i].fd < 0) continue;
      UniqueFd& fd = i == 0 ? outRead : errRead;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  int status = 0;
  for (;;) {
    // After a kill this blocks; otherwise it checks without blocking, so the deadline below can
    // still apply to a program that closed its output.
    const pid_t r = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (r == 0) {
      // Output closed but the program lives on: give it until the deadline.
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
        ::kill(-pid, SIGKILL);
      } else {
        ::usleep(2000);
      }
    }
  }
  // exitCode is set only after a normal exit, and signal only after a kill or another fatal
  // signal.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (result.timedOut) {
    ADD_FAILURE() << run.program << " " << formatList(run.args) << " did not end within " << run.timeout.count()
                  << " ms; killed. Output so far:\n"
                  << result.out << result.err;
  }
  return result;
}

}  // namespace vx::testkit
