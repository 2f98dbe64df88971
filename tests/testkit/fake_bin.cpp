/*
 * Builds the scenario file and reads the call log that vx-fake-program uses inside a per-test bin
 * folder. FakeBin keeps its rules and recorded variable names in memory and rewrites scenario.json
 * from them after each change, so a fake always reads the full current list. Fakes append to
 * calls.jsonl, and calls() decodes that log back into FakeCall values.
 */
#include "tests/testkit/fake_bin.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/io.h"
#include "core/json.h"
#include "core/text.h"

namespace vx::testkit {

namespace {

json::Array toArray(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& item : items) a.emplace_back(item);
  return a;
}

}  // namespace

std::string FakeCall::line() const {
  std::string out = program;
  for (const auto& arg : args) out += " " + arg;
  return out;
}

// Writes an empty scenario at once, so a fake run before any rule exists finds a readable file and
// answers 127 instead of failing to load it.
FakeBin::FakeBin(const TempDir& dir) : dir_(dir.join("bin")) {
  if (Error e = makeDirectories(dir_, 0755)) ADD_FAILURE() << e.message();
  writeScenario();
}

FakeBin& FakeBin::add(const std::string& program) {
  const std::string link = dir_ + "/" + program;
  // The link name becomes the program name the fake reports, because the fake takes the base name
  // of argv[0].
  if (::symlink(VX_FAKE_PROGRAM, link.c_str()) != 0) ADD_FAILURE() << "cannot create fake " << link;
  return *this;
}

FakeBin& FakeBin::rule(FakeRule rule) {
  rules_.push_back(std::move(rule));
  writeScenario();
  return *this;
}

FakeBin& FakeBin::recordEnv(std::vector<std::string> names) {
  recordEnv_ = std::move(names);
  writeScenario();
  return *this;
}

// Fields at their defaults are left out, but "exit" is always written. The whole file is rebuilt
// from rules_ and recordEnv_, so a later rule() or recordEnv() call discards any text given to
// setScenario.
void FakeBin::writeScenario() {
  json::Array rules;
  for (const FakeRule& r : rules_) {
    json::Object o;
    o["program"] = r.program;
    if (r.args) o["args"] = toArray(*r.args);
    if (r.prefix) o["prefix"] = true;
    if (r.fromCall) o["from_call"] = r.fromCall;
    if (r.toCall) o["to_call"] = r.toCall;
    if (!r.spawn.empty()) o["spawn"] = toArray(r.spawn);
    if (!r.stdoutText.empty()) o["stdout"] = r.stdoutText;
    if (!r.stderrText.empty()) o["stderr"] = r.stderrText;
    if (r.sleepMs) o["sleep_ms"] = r.sleepMs;
    o["exit"] = r.exitCode;
    rules.push_back(std::move(o));
  }
  json::Object scenario;
  scenario["record_env"] = toArray(recordEnv_);
  scenario["rules"] = std::move(rules);
  setScenario(json::encode(scenario, {.indent = "  ", .trailingNewline = true}));
}

void FakeBin::setScenario(const std::string& text) {
  if (Error e = writeFileAtomic(dir_ + "/scenario.json", text, {.mode = 0644, .sync = false})) {
    ADD_FAILURE() << e.message();
  }
}

std::string FakeBin::pathEnv() const {
  // Falls back to "/usr/bin:/bin" when the test has no PATH.
  const char* path = std::getenv("PATH");
  return dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<FakeCall> FakeBin::calls() const {
  std::vector<FakeCall> calls;
  auto log = vx::readFile(dir_ + "/calls.jsonl");
  if (!log) return calls;  // no call yet
  json::Decoder decoder(*log);
  for (;;) {
    auto value = decoder.next();
    if (!value) {
      // EOF is the normal end of the log; any other decode error is a test failure and stops
      // reading.
      if (!is(value.error(), errEOF())) ADD_FAILURE() << "call log: " << value.error().message();
      break;
    }
    FakeCall call;
    json::ObjectReader r(*value);
    r.string("program", call.program).stringList("args", call.args).string("cwd", call.cwd).stringMap("env", call.env);
    // A record with a bad field is reported but still returned.
    if (Error e = r.finish()) ADD_FAILURE() << "call log: " << e.message();
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> FakeBin::callLines() const {
  std::vector<std::string> lines;
  for (const auto& call : calls()) lines.push_back(call.line());
  return lines;
}

}  // namespace vx::testkit
