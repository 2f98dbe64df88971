/*
 * Starts external programs with posix_spawn and streams their combined output to a Writer while
 * watching the context. ExecRunner::run resolves the program through lookPath and builds the
 * child's environment with processEnvironment and commandEnvironment. It spawns the child in its
 * own process group, with stdin on /dev/null and stdout and stderr on one pipe. It then polls the
 * context descriptor, a pidfd and the pipe until the program ends. Cancellation kills the whole
 * group, and failures carry an ExitPayload whose text comes from describeExit.
 */
#include "command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/fs.h"
#include "core/text.h"

extern char** environ;

namespace vx::command {

// Kept as one static instance, so an error wrapped around it can still be matched with is(), as
// the tests do for a missing program.
const Error& errNotFound() {
  static const Error err = Error::make("executable file not found in $PATH");
  return err;
}

const Error& errDot() {
  static const Error err = Error::make("cannot run executable found relative to current directory");
  return err;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

std::vector<std::string> commandEnvironment(std::span<const std::string> processEnv, const Spec& spec) {
  // Names in unsetEnv are dropped from both sources, so unsetting a name wins over setting it in
  // spec.env.
  const std::unordered_set<std::string_view> removed(spec.unsetEnv.begin(), spec.unsetEnv.end());
  std::vector<std::string> out;
  // Maps each name to its slot in out; the keys view the input entries, not out, so overwriting a
  // slot never invalidates a key.
  std::unordered_map<std::string_view, size_t> position;
  const auto keep = [&](const std::string& entry) {
    // An entry without '=', such as ODD, counts as a name in full.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (removed.contains(name)) return;
    // A repeated name overwrites the earlier slot in place: env A=1, B=2, A=3 yields A=3 then B=2.
    if (auto it = position.find(name); it != position.end()) {
      out[it->second] = entry;
      return;
    }
    position.emplace(name, out.size());
    out.push_back(entry);
  };
  for (const std::string& entry : processEnv) keep(entry);
  for (const std::string& entry : spec.env) keep(entry);
  return out;
}

namespace {

// Success when `path` is a file we may execute.
Error findExecutable(const std::string& path) {
  // A stat failure reads "stat PATH: ...", a directory gives EISDIR, and a failed eaccess
  // (effective ids) returns its errno.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return pathErrorFromErrno("stat", path);
  if (S_ISDIR(st.st_mode)) return errnoError(EISDIR);
  if (::eaccess(path.c_str(), X_OK) != 0) return errnoError(errno);
  return {};
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  const auto execError = [&](const Error& cause) { return errorf("exec: {}: {}", quote(name), cause); };
  // A name with a slash skips PATH and is only checked in place.
  if (name.find('/') != std::string::npos) {
    if (Error e = findExecutable(name)) return fail(execError(e));
    return name;
  }
  const char* pathEnv = std::getenv("PATH");
  // An unset PATH gives no entries, so the result is errNotFound.
  std::string_view dirs = pathEnv ? pathEnv : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in /nonexistent::/bin, stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    // A candidate that fails any check is skipped, so a non-executable file earlier on PATH does
    // not stop the search.
    if (findExecutable(candidate)) continue;
    // A relative entry would run whatever the current directory holds.
    if (candidate[0] != '/') return fail(execError(errDot()));
    return candidate;
  }
  return fail(execError(errNotFound()));
}

std::string describeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) return fmt::format("exit status {}", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    std::string text;
    // The description's first letter is lowered, so SIGKILL reads "signal: killed" and SIGINT
    // "signal: interrupt", as the tests expect.
    if (const char* name = ::sigdescr_np(sig)) {
      text = name;
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    } else {
      text = fmt::format("signal {}", sig);
    }
    return fmt::format("signal: {}{}", text, WCOREDUMP(waitStatus) ? " (core dumped)" : "");
  }
  return fmt::format("wait status {}", waitStatus);
}

namespace {

// Code -1 marks a signal death and signal 0 a normal exit, so callers reading the payload can tell
// the two apart.
Error exitError(int status) {
  const bool signaled = WIFSIGNALED(status);
  return Error::withPayload(describeExit(status),
                            std::make_shared<const ExitPayload>(signaled ? -1 : WEXITSTATUS(status),
                                                                signaled ? WTERMSIG(status) : 0));
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Owns the spawn file actions and attributes and destroys both on every return path of run;
// copying is deleted so each is destroyed once.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Arguments travel as C strings, so an embedded NUL would cut them short; run rejects such input
// with EINVAL.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Error ExecRunner::run(const Context& ctx, Writer& output, const Spec& spec) {
  if (spec.name.empty()) return Error::make("command name is required");
  const std::string& name = spec.name;
  // An already ended context returns before anything starts, e.g. "execute touch: context
  // canceled".
  if (Error e = ctx.err()) return errorf("execute {}: {}", name, e);

  std::string path = name;
  // The lookup uses this process's PATH, not a PATH in spec.env; a name with a slash goes to
  // posix_spawn unchecked.
  if (name.find('/') == std::string::npos) {
    auto found = lookPath(name);
    if (!found) return errorf("execute {}: {}", name, found.error());
    path = *found;
  }
  const auto startError = [&](int code) { return errorf("execute {}: fork/exec {}: {}", name, path, errnoError(code)); };
  // Checking here reports a missing directory as "chdir DIR: ..." rather than through the spawn
  // error.
  if (!spec.dir.empty()) {
    struct stat st{};
    if (::stat(spec.dir.c_str(), &st) != 0) return errorf("execute {}: {}", name, pathErrorFromErrno("chdir", spec.dir));
  }
  if (hasNul(name) || std::ranges::any_of(spec.args, hasNul) || std::ranges::any_of(spec.env, hasNul)) {
    return startError(EINVAL);
  }

  std::vector<std::string> environment;
  // Without environment changes the child gets environ directly and no copy is built.
  const bool ownEnvironment = !spec.env.empty() || !spec.unsetEnv.empty();
  if (ownEnvironment) environment = commandEnvironment(processEnvironment(), spec);
  std::vector<char*> envp;
  // envp and argv point into environment and argStore, which must stay alive until posix_spawn
  // returns.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore;
  argStore.reserve(spec.args.size() + 1);
  argStore.push_back(name);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child except where dup2 places the write end on
  // 1 and 2.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return startError(errno);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  // Copies above every target number, so that moving one descriptor into
  // place never overwrites another that is still to be moved.
  const int firstFree = 3 + static_cast<int>(spec.extraFiles.size());
  // With two extra files firstFree is 5: the copies land at 5 or above, dup2 moves them onto 3 and
  // 4, and closefrom(5) closes the copies in the child.
  std::vector<UniqueFd> extras;
  for (int fd : spec.extraFiles) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, firstFree));
    if (!copy) return startError(errno);
    extras.push_back(std::move(copy));
  }

  // File actions run in order in the child: stdin from /dev/null, the pipe onto 1 and 2, the
  // extras onto 3 upward, then closefrom and chdir.
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
  for (size_t i = 0; i < extras.size(); ++i) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, extras[i].get(), 3 + static_cast<int>(i));
  }
  // Whatever else is open, with or without close-on-exec, stays with us.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree);
  if (!spec.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.dir.c_str());

  // Its own process group: a terminal's Ctrl-C reaches only us, and a kill
  // on cancellation reaches everything the program started.
  sigset_t none, defaults;
  // An empty mask unblocks every signal in the child, and SIGPIPE returns to its default action
  // even if this process ignores it.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  // Group 0 makes the child's pid its group id, which is why the kill below targets -pid.
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                               ownEnvironment ? envp.data() : environ);
  // Dropping our write end lets the pipe reach end of input once the child and its descendants
  // close theirs.
  writeEnd.reset();
  extras.clear();
  if (rc != 0) return startError(rc);

  // If pidfd_open fails the descriptor is invalid and the loop relies on the pipe, then on WNOHANG
  // polling.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int done = ctx.fd();
  Error writeError;
  char buf[32 * 1024];
  // After the first writer failure output is still read but dropped, so the child never blocks on
  // a full pipe.
  const auto forward = [&](size_t n) {
    if (!writeError) writeError = output.write(std::string_view(buf, n));
  };
  // Reads what is buffered without waiting; false at end of input.
  const auto drain = [&] {
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    for (;;) {
      // Returns on end of input, EAGAIN or any other error; only EINTR retries.
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        forward(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };

  // The context ended: the error names the signal and wraps the context's
  // error, so callers can tell a cancellation from a failure.
  const auto killGroup = [&]() -> Error {
    ::kill(-pid, SIGKILL);
    // A program that had already exited with code 0 before the kill still counts as a success.
    const int status = waitFor(pid);
    if (succeeded(status)) return {};
    Error exit = exitError(status);
    // Wrapping both the exit error and ctx.err() lets is(err, errCanceled()) hold while the
    // message reads "execute sh: signal: killed".
    return Error::wrap(fmt::format("execute {}: {}", name, exit.message()), {exit, ctx.err()});
  };

  bool childGone = false;
  while (!childGone) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {done, POLLIN, 0};
    // Index 0 always holds the context descriptor, so 0 here means the descriptor is absent.
    const nfds_t exitedIndex = exited ? count : 0;
    if (exited) fds[count++] = {exited.get(), POLLIN, 0};
    const nfds_t readIndex = readEnd ? count : 0;
    if (readEnd) fds[count++] = {readEnd.get(), POLLIN, 0};
    if (!exited && !readEnd) break;  // no pidfd: wait below

    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure leaves childGone false and falls to the WNOHANG loop.
      break;
    }
    // The context is checked first, so an ended context kills the group even while output keeps
    // coming.
    if (fds[0].revents) return killGroup();
    // One chunk is read per wake-up before the exit is looked at, so what the program wrote before
    // exiting is forwarded first.
    if (readIndex && fds[readIndex].revents) {
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        forward(static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of input or a read error closes the read end; the pidfd alone then decides when the
        // program is gone.
        readEnd.reset();
      }
      continue;
    }
    if (exitedIndex && fds[exitedIndex].revents) {
      // What the program wrote is in the pipe by now; a descendant that
      // keeps the pipe open must not hold us beyond the program's end.
      if (readEnd) drain();
      childGone = true;
    }
  }

  int status = 0;
  if (childGone) {
    status = waitFor(pid);
  } else {
    // Without a process descriptor: the output has ended; poll for the exit.
    for (;;) {
      // Stops on reaping the child or on a waitpid error other than EINTR.
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      // ctx.sleep returns an error once the context ends, and the group is then killed.
      if (ctx.sleep(std::chrono::milliseconds(10))) return killGroup();
    }
  }
  // A failed exit takes precedence over a writer failure.
  if (!succeeded(status)) return errorf("execute {}: {}", name, exitError(status));
  if (writeError) return errorf("execute {}: {}", name, writeError);
  return {};
}

}  // namespace vx::command
