// Running a built program the way an operator or a service would, with
// separate standard output and error, for integration tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vx::testkit {

struct ProgramRun {
  // A path, or a name looked up on the PATH the program will get.
  std::string program;
  std::vector<std::string> args;
  // KEY=VALUE entries added to the test's own environment, and names
  // removed from it (also when `env` sets them).
  std::vector<std::string> env;
  std::vector<std::string> unsetEnv;
  // Standard input; without it the program reads /dev/null.
  std::optional<std::string> input;
  // Working directory; empty means the test's.
  std::string dir;
  // Descriptors handed to the program as 3, 4, ... (the caller keeps them).
  std::vector<int> extraFiles;
  // The program and everything it started are killed after this long, and
  // the test fails; a hanging program never hangs the suite.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ProgramResult {
  int exitCode = -1;  // -1 when the program ended by a signal or never started
  int signal = 0;     // the signal that ended it
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs the program to its end. A program that cannot start fails the test
// and returns exit code -1 with the reason in `err`.
ProgramResult runProgram(const ProgramRun& run);

}  // namespace vx::testkit
