// Running external programs: what to run (Spec), who runs it (Runner), and
// the plain implementation that starts the program directly, without a shell.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace vx::command {

struct Spec {
  // Program name, looked up on PATH when it contains no slash, or a path.
  std::string name;
  std::vector<std::string> args;
  // Working directory; empty means the current one.
  std::string dir;
  // KEY=VALUE entries added to the environment.
  std::vector<std::string> env;
  // Names removed from the environment (also when `env` sets them).
  std::vector<std::string> unsetEnv;
  // Open descriptors handed to the child as 3, 4, ... in this order. The
  // caller keeps ownership.
  std::vector<int> extraFiles;

  bool operator==(const Spec&) const = default;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program to its end; both output streams go to `output` as the
  // chunks arrive. Fails when it cannot start, exits non-zero or is killed.
  virtual Error run(const Context& ctx, Writer& output, const Spec& spec) = 0;
};

// How a program ended, carried by the error of a failed run.
struct ExitPayload final : ErrorPayload {
  ExitPayload(int exitCode, int termSignal) : code(exitCode), signal(termSignal) {}
  int code;    // exit status, or -1 when killed by a signal
  int signal;  // the signal that ended it, or 0
};

// Starts programs with posix_spawn: standard input from /dev/null, standard
// output and error into one pipe, the child in its own process group. When
// the context ends, the group is killed with SIGKILL. Errors:
//   "command name is required"
//   "execute NAME: exit status N" / "execute NAME: signal: killed"
//   "execute NAME: exec: "NAME": executable file not found in $PATH"
//   "execute NAME: fork/exec PATH: <errno text>"
//   "execute NAME: chdir DIR: <errno text>"
// Stateless and safe to use from several threads.
class ExecRunner final : public Runner {
 public:
  Error run(const Context& ctx, Writer& output, const Spec& spec) override;
};

// The child's environment: the process environment, then `spec.env`, with
// names in `spec.unsetEnv` dropped; for a repeated name the last one wins
// (at the position of its first occurrence).
std::vector<std::string> commandEnvironment(std::span<const std::string> processEnv, const Spec& spec);

// The current process environment as KEY=VALUE entries.
std::vector<std::string> processEnvironment();

// The causes lookPath wraps: no such program on PATH, and a program found
// only through a relative PATH entry (never run).
const Error& errNotFound();
const Error& errDot();

// Looks a program up like the runner does: a name with a slash is checked
// as is, otherwise each PATH entry is tried. Returns the path found, or
// `exec: "NAME": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

// "exit status 3", "signal: killed": the text Go-style tools print.
std::string describeExit(int waitStatus);

}  // namespace vx::command
