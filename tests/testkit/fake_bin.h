// Fake external programs for tests: a folder put first on PATH in which
// every name (docker, systemctl, ...) is a link to vx-fake-program.
//
// Each call of a fake appends one JSON line to the folder's call log
//   {"program":"docker","args":["compose","up"],"cwd":"/tmp/x","env":{"DOCKER_HOST":"..."}}
// ("env" holds the variables named by the scenario's "record_env" that are
// set) and then answers with the first rule of the scenario that matches:
//
//   {"record_env": ["DOCKER_HOST"],
//    "rules": [
//      {"program": "docker", "args": ["info", "--format", "*"],
//       "stdout": "24.0.7\n", "exit": 0},
//      {"program": "docker", "args": ["compose"], "prefix": true,
//       "from_call": 1, "to_call": 2, "stderr": "not yet\n", "exit": 1},
//      {"program": "systemctl", "spawn": ["/path/to/service", "--flag"]}]}
//
// Matching: "program" is the fake's name; "args" (when present) must equal
// the call's arguments element by element, "*" matching any one argument;
// with "prefix" the call may have more arguments after them. "from_call" and
// "to_call" (1-based, inclusive, both optional) restrict a rule to the Nth
// calls that match its program and arguments, so a rule can fail the first
// two calls and a later rule answer the rest. Actions, in this order:
// "spawn" starts a command line detached (own session, standard streams on
// /dev/null, not waited for), "stdout" and "stderr" are printed, "sleep_ms"
// waits, and "exit" (default 0) is the exit status. A call that no rule
// matches prints "vx-fake-program: no rule for: NAME ARGS..." on standard
// error and exits with status 127.
//
// The scenario and the log live in the folder (scenario.json, calls.jsonl),
// so a fake finds them even when the caller strips its environment; the
// variables VX_FAKE_SCENARIO and VX_FAKE_LOG override both paths.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/testkit/temp_dir.h"

namespace vx::testkit {

struct FakeRule {
  std::string program;
  std::optional<std::vector<std::string>> args;  // nullopt: any arguments
  bool prefix = false;
  int fromCall = 0;  // 0: no bound
  int toCall = 0;
  std::vector<std::string> spawn;
  std::string stdoutText;
  std::string stderrText;
  int sleepMs = 0;
  int exitCode = 0;
};

struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;

  // "docker compose up -d": the program and its arguments joined by spaces.
  std::string line() const;
};

class FakeBin {
 public:
  // Creates the folder `bin` below `dir`.
  explicit FakeBin(const TempDir& dir);

  // Makes `program` a fake.
  FakeBin& add(const std::string& program);
  // Appends a rule; rules are tried in the order added.
  FakeBin& rule(FakeRule rule);
  // Names the environment variables recorded with every call.
  FakeBin& recordEnv(std::vector<std::string> names);
  // Replaces the scenario with a JSON document of the form shown above.
  void setScenario(const std::string& json);

  const std::string& dir() const { return dir_; }
  // PATH with the fake folder first: "DIR:" + the test's PATH.
  std::string pathEnv() const;
  // Every call so far, in order.
  std::vector<FakeCall> calls() const;
  // line() of every call.
  std::vector<std::string> callLines() const;

 private:
  void writeScenario();

  std::string dir_;
  std::vector<FakeRule> rules_;
  std::vector<std::string> recordEnv_;
};

}  // namespace vx::testkit
