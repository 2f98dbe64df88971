/*
 * Checks FakeBin end to end by running the real fake program. It covers rule matching with "*" and
 * prefixes, call-count bounds, the 127 answer for unmatched calls, the recorded environment and
 * working directory, and the call log. It also covers a scenario given as raw JSON whose spawned
 * command must run detached.
 */
#include "tests/testkit/fake_bin.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/testkit/run_program.h"
#include "tests/testkit/temp_dir.h"

namespace vx::testkit {
namespace {

TEST(FakeBin, RecordsCallsAndAnswersFromRules) {
  TempDir dir;
  FakeBin bin(dir);
  bin.add("docker").add("systemctl");
  bin.recordEnv({"DOCKER_HOST", "VX_ABSENT"});
  // "*" lets the third argument be anything, here "{{.ServerVersion}}".
  bin.rule({.program = "docker", .args = std::vector<std::string>{"info", "--format", "*"}, .stdoutText = "24.0.7\n"});
  // With toCall 2 this rule answers only the first two compose calls, "compose up -d" and "compose
  // ps". The third compose call is its third match, so it is skipped and the next rule answers
  // with "up".
  bin.rule({.program = "docker", .args = std::vector<std::string>{"compose"}, .prefix = true, .toCall = 2,
            .stderrText = "not yet\n", .exitCode = 1});
  bin.rule({.program = "docker", .args = std::vector<std::string>{"compose"}, .prefix = true, .stdoutText = "up\n"});
  bin.rule({.program = "systemctl", .exitCode = 3});

  // Expected results in call order. The bare "info" call has one argument, but the first rule
  // needs exactly three, so no rule matches and the fake answers 127.
  const struct {
    std::vector<std::string> args;
    std::string program, out, err;
    int exit;
  } calls[] = {
      {{"info", "--format", "{{.ServerVersion}}"}, "docker", "24.0.7\n", "", 0},
      {{"compose", "up", "-d"}, "docker", "", "not yet\n", 1},
      {{"compose", "ps"}, "docker", "", "not yet\n", 1},
      {{"compose", "up", "-d"}, "docker", "up\n", "", 0},
      {{"info"}, "docker", "", "vx-fake-program: no rule for: docker info\n", 127},
      {{"is-active", "x"}, "systemctl", "", "", 3},
  };
  for (const auto& c : calls) {
    auto r = runProgram({.program = c.program,
                         .args = c.args,
                         .env = {"PATH=" + bin.pathEnv(), "DOCKER_HOST=unix:///fake.sock"},
                         .dir = dir.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exit);
  }

  EXPECT_EQ(bin.callLines(), (std::vector<std::string>{"docker info --format {{.ServerVersion}}",
                                                       "docker compose up -d", "docker compose ps",
                                                       "docker compose up -d", "docker info", "systemctl is-active x"}));
  auto recorded = bin.calls();
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[0].cwd, dir.path());
  // VX_ABSENT is named for recording but never set, so only DOCKER_HOST is recorded.
  EXPECT_EQ(recorded[0].env, (std::vector<std::pair<std::string, std::string>>{{"DOCKER_HOST", "unix:///fake.sock"}}));
}

TEST(FakeBin, ScenarioAsJsonAndSpawn) {
  TempDir dir;
  FakeBin bin(dir);
  bin.add("systemctl");
  const std::string marker = dir.join("started");
  bin.setScenario(R"({"rules": [{"program": "systemctl", "args": ["restart", "*"],
                                 "spawn": ["touch", ")" + marker + R"("], "stdout": "ok\n"}]})");
  // Runs the link by absolute path without the fake PATH; the fake still finds scenario.json in
  // the link's folder.
  auto r = runProgram({.program = bin.dir() + "/systemctl", .args = {"restart", "svc"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ok\n");
  // The spawned command runs on its own; wait for its effect.
  for (int i = 0; i < 5000 && !std::ifstream(marker).good(); ++i) ::usleep(1000);
  EXPECT_TRUE(std::ifstream(marker).good());
}

}  // namespace
}  // namespace vx::testkit
