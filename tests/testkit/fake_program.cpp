// vx-fake-program: the program behind every FakeBin link. fake_bin.h
// describes the scenario, the call log and how rules match.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/io.h"
#include "core/json.h"

// Passed to posix_spawnp so that a spawned command inherits this process's environment.
extern char** environ;

namespace {

using namespace vx;

// A rule as read from scenario.json. hasArgs tells an absent "args", which matches any arguments,
// from an empty list, which without prefix matches only calls with no arguments.
struct Rule {
  std::string program;
  std::vector<std::string> args;
  bool hasArgs = false;
  bool prefix = false;
  int64_t fromCall = 0;
  int64_t toCall = 0;
  std::vector<std::string> spawn;
  std::string out;
  std::string err;
  int64_t sleepMs = 0;
  int64_t exitCode = 0;
};

struct Scenario {
  std::vector<std::string> recordEnv;
  std::vector<Rule> rules;
};

// Exits with 126, so a failure of the fake itself differs from the 127 given for an unmatched
// call.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vx-fake-program: %s\n", message.c_str());
  std::exit(126);
}

// "/tmp/x/bin/docker" gives "/tmp/x/bin"; a path without a slash gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file may be at most 1 MiB. A missing "rules" leaves the list empty, so every call is
// unmatched. Any read, parse or field error ends the fake through die. Each rule is read under the
// name "rules.N", so error messages point at the bad entry.
Scenario readScenario(const std::string& path) {
  auto text = readFileLimited(path, 1 << 20, Error::make("scenario too large"));
  if (!text) die(text.error().message());
  auto value = json::parse(*text);
  if (!value) die("scenario: " + value.error().message());
  Scenario s;
  json::ObjectReader r(*value);
  r.stringList("record_env", s.recordEnv);
  const json::Value* rules = nullptr;
  r.raw("rules", rules);
  if (Error e = r.finish()) die("scenario: " + e.message());
  if (rules && !rules->is_array()) die("scenario: rules must be a list");
  for (size_t i = 0; rules && i < rules->get_array().size(); ++i) {
    Rule rule;
    json::ObjectReader rr(rules->get_array()[i], "rules." + std::to_string(i));
    rr.string("program", rule.program)
        .stringList("args", rule.args, &rule.hasArgs)
        .boolean("prefix", rule.prefix)
        .integer("from_call", rule.fromCall)
        .integer("to_call", rule.toCall)
        .stringList("spawn", rule.spawn)
        .string("stdout", rule.out)
        .string("stderr", rule.err)
        .integer("sleep_ms", rule.sleepMs)
        .integer("exit", rule.exitCode);
    if (Error e = rr.finish()) die("scenario: " + e.message());
    s.rules.push_back(std::move(rule));
  }
  return s;
}

// Example: rule args ["compose"] with prefix accept ["compose","up","-d"], because the call has at
// least one argument and the first one equals "compose". Without prefix the sizes differ, so the
// rule fails. "*" accepts any single argument in its position.
bool matches(const Rule& rule, const std::string& program, const std::vector<std::string>& args) {
  if (rule.program != program) return false;
  if (!rule.hasArgs) return true;
  if (rule.prefix ? args.size() < rule.args.size() : args.size() != rule.args.size()) return false;
  for (size_t i = 0; i < rule.args.size(); ++i) {
    if (rule.args[i] != "*" && rule.args[i] != args[i]) return false;
  }
  return true;
}

// The command is copied because posix_spawnp takes non-const char pointers. Standard streams go to
// /dev/null and descriptors from 3 up are closed, so the spawned command holds neither the
// caller's output pipes nor the call log open. SETSID gives it its own session, and it is never
// waited for. A spawn failure dies with 126 before the rule's output is printed.
void spawnDetached(const std::vector<std::string>& command) {
  std::vector<std::string> store = command;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) die("spawn " + command[0] + ": " + errnoError(rc).message());
}

// Write errors are ignored.
void writeAll(int fd, const std::string& text) {
  FdWriter w(fd);
  (void)w.write(text);
}

}  // namespace

int main(int argc, char** argv) {
  // The path the caller executed, symbolic link and all.
  const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  // After a PATH lookup, argv[0] may be a bare name such as "docker", which would give the folder
  // ".". So the folder comes from the executed path, while the program name comes from argv[0].
  const std::string self = executed ? executed : argv[0];
  const std::string program = baseOf(argv[0] ? argv[0] : self);
  const std::string dir = dirOf(self);
  const char* scenarioEnv = std::getenv("VX_FAKE_SCENARIO");
  const char* logEnv = std::getenv("VX_FAKE_LOG");
  const std::string scenarioPath = scenarioEnv ? scenarioEnv : dir + "/scenario.json";
  const std::string logPath = logEnv ? logEnv : dir + "/calls.jsonl";

  std::vector<std::string> args(argv + 1, argv + argc);
  // The scenario is loaded before the call is logged, so a broken scenario ends the fake without
  // leaving a log entry.
  const Scenario scenario = readScenario(scenarioPath);

  json::Object call;
  call["program"] = program;
  json::Array jsonArgs;
  for (const auto& a : args) jsonArgs.emplace_back(a);
  call["args"] = std::move(jsonArgs);
  char cwd[4096];
  // A working directory that cannot be read is logged as "".
  call["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  json::Object env;
  for (const auto& name : scenario.recordEnv) {
    // Only variables that are set are recorded.
    if (const char* v = std::getenv(name.c_str())) env[name] = v;
  }
  call["env"] = std::move(env);

  // Count earlier calls and append ours under one lock, so that fakes
  // running at the same time see consistent numbers.
  UniqueFd log(::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log || ::flock(log.get(), LOCK_EX) != 0) die("cannot open call log " + logPath);
  // The log is read through its path while the exclusive lock is held, so no other fake can append
  // between counting and appending.
  auto history = readFile(logPath);
  if (!history) die(history.error().message());
  // seen[i] counts the earlier calls that match rule i's program and arguments, whatever its call
  // bounds are, so rules sharing a pattern number the calls the same way.
  std::vector<int64_t> seen(scenario.rules.size(), 0);
  json::Decoder decoder(*history);
  // Counting stops at the first record that does not decode.
  for (auto earlier = decoder.next(); earlier; earlier = decoder.next()) {
    const auto& o = earlier->as_object();
    std::vector<std::string> earlierArgs;
    for (const auto& a : o.at("args").as_array()) earlierArgs.emplace_back(a.as_string());
    for (size_t i = 0; i < scenario.rules.size(); ++i) {
      if (matches(scenario.rules[i], std::string(o.at("program").as_string()), earlierArgs)) ++seen[i];
    }
  }
  writeAll(log.get(), json::encode(call, {.escapeHTML = false, .trailingNewline = true}));
  ::flock(log.get(), LOCK_UN);
  log.reset();

  // The first rule that matches and whose bounds admit this call wins. Example: with toCall 2 and
  // two earlier matching calls, nth is 3, so the rule is skipped and a later rule is tried.
  for (size_t i = 0; i < scenario.rules.size(); ++i) {
    const Rule& rule = scenario.rules[i];
    if (!matches(rule, program, args)) continue;
    const int64_t nth = seen[i] + 1;
    // A bound of 0 means that side is unbounded.
    if ((rule.fromCall && nth < rule.fromCall) || (rule.toCall && nth > rule.toCall)) continue;
    // The spawn comes before any output, and the sleep comes after the output, so the output is
    // written before the delayed exit.
    if (!rule.spawn.empty()) spawnDetached(rule.spawn);
    writeAll(1, rule.out);
    writeAll(2, rule.err);
    if (rule.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.sleepMs));
    return static_cast<int>(rule.exitCode);
  }
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  writeAll(2, "vx-fake-program: no rule for: " + line + "\n");
  return 127;
}
