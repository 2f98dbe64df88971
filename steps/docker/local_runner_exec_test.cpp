// The pinning runner over real processes: fake docker and systemctl programs
// first on PATH record what they were called with, while the test's own
// environment points Docker somewhere else.
#include <gtest/gtest.h>

#include "steps/docker/check.h"
#include "steps/docker/inspect.h"
#include "steps/docker/local_runner.h"
#include "tests/testkit/fake_bin.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::docker {
namespace {

using Args = std::vector<std::string>;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The fake docker answers `info` only for b.sock. Another rule makes the probe of a.sock fail with
// exit status 1, so the runner has to skip past it. The operator's DOCKER_HOST and DOCKER_CONTEXT
// point at a remote daemon, and the test checks that the pinned commands ignore them.
TEST(LocalRunnerExec, OperatorDockerSettingsHaveNoEffect) {
  testkit::TempDir dir;
  testkit::FakeBin bin(dir);
  // Both fakes record the two Docker variables as they saw them, so each call's environment can be
  // compared afterwards.
  bin.add("docker").add("systemctl").recordEnv({"DOCKER_HOST", "DOCKER_CONTEXT"});
  bin.rule({.program = "docker",
            .args = Args{"--host", "unix:///b.sock", "info", "--format", "{{.ServerVersion}}"},
            .stdoutText = "27.3.1\n"});
  // The wildcard host makes the probe of a.sock fail, so resolution moves on to b.sock and never
  // reaches c.sock.
  bin.rule({.program = "docker",
            .args = Args{"--host", "*", "info", "--format", "{{.ServerVersion}}"},
            .stderrText = "Cannot connect to the Docker daemon\n",
            .exitCode = 1});
  bin.rule({.program = "docker",
            .args = Args{"--host", "unix:///b.sock", "version", "--format", "{{.Server.Version}}"},
            .stdoutText = "27.3.1\n"});
  bin.rule({.program = "docker",
            .args = Args{"--host", "unix:///b.sock", "compose", "version", "--short"},
            .stdoutText = "v2.29.7\n"});
  bin.rule({.program = "systemctl", .args = Args{"cat", "docker.service"}, .stdoutText = "[Unit]\n"});

  testkit::ScopedEnv env;
  // PATH puts the fake programs first, and the Docker variables aim at a daemon that must never be
  // contacted.
  env.set("PATH", bin.pathEnv()).set("DOCKER_HOST", "tcp://203.0.113.7:2375").set("DOCKER_CONTEXT", "remote");

  auto runner = newAutoHostRunner(nullptr, {"unix:///a.sock", "unix:///b.sock", "unix:///c.sock"});
  StringWriter out;
  // check returns an error on failure, so false means Engine 27.3.1 and Compose 2.29.7 both met
  // the minimums.
  ASSERT_FALSE(check({.runner = runner, .minEngine = "24.0.0", .minCompose = "2.20.0"})
                   .run(Context::background(), out));
  EXPECT_EQ(out.str(), "Docker Engine 27.3.1, Docker Compose 2.29.7\n");
  EXPECT_TRUE(dockerServiceAvailable(Context::background(), runner.get()));

  // The calls come in order: the failed probe of a.sock, the probe of b.sock, then version and
  // compose over the pinned host. systemctl is never given `--host`.
  EXPECT_EQ(bin.callLines(), (std::vector<std::string>{
                                 "docker --host unix:///a.sock info --format {{.ServerVersion}}",
                                 "docker --host unix:///b.sock info --format {{.ServerVersion}}",
                                 "docker --host unix:///b.sock version --format {{.Server.Version}}",
                                 "docker --host unix:///b.sock compose version --short",
                                 "systemctl cat docker.service",
                             }));
  const std::vector<testkit::FakeCall> calls = bin.calls();
  ASSERT_EQ(calls.size(), 5u);
  // The four docker calls ran with DOCKER_HOST and DOCKER_CONTEXT removed, so the fake saw neither
  // variable.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].env, EnvList{}) << calls[i].line();
  // Other programs keep the operator's environment.
  EXPECT_EQ(calls[4].env, (EnvList{{"DOCKER_HOST", "tcp://203.0.113.7:2375"}, {"DOCKER_CONTEXT", "remote"}}));
  EXPECT_EQ(runner->host(), "unix:///b.sock");
}

// With only an empty directory on PATH no docker exists. Both the CLI check and the Compose check
// carry the same exec failure into the details.
TEST(LocalRunnerExec, NoDockerAtAll) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.set("PATH", dir.path());
  const Status status = inspect(Context::background(), newAutoHostRunner(nullptr, {}).get());
  const std::string notFound = R"(execute docker: exec: "docker": executable file not found in $PATH)";
  EXPECT_FALSE(status.cli || status.compose || status.daemon);
  EXPECT_EQ(status.details(), "Docker CLI недоступен: " + notFound + "; Docker Compose недоступен: " + notFound);
}

}  // namespace
}  // namespace vx::steps::docker
