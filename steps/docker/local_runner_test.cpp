/*
 * Tests newAutoHostRunner over a FakeRunner that records every Spec it is given. As these cases
 * expect, the runner probes candidates in order with `docker info`, stores the first one that
 * answers and runs each plain `docker` command with `--host` in front and the Docker variables
 * unset. engines builds a world where only the listed endpoints answer. The parameterized cases
 * cover probe order, probing again when nothing answers, the default socket and setHost. The other
 * tests cover pass-through of other programs, returned errors and output, copied candidates,
 * cancellation and two resolutions racing each other.
 */
#include "steps/docker/local_runner.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "command/fake_runner.h"

namespace vx::steps::docker {
namespace {

using command::FakeRunner;
using command::Spec;

// This is the exact probe Spec the runner is expected to issue: `docker info` against one host,
// with the operator's Docker variables unset.
Spec probe(const std::string& host) {
  return Spec{.name = "docker",
              .args = {"--host", host, "info", "--format", "{{.ServerVersion}}"},
              .unsetEnv = {"DOCKER_HOST", "DOCKER_CONTEXT"}};
}

Spec ps(const std::string& host) {
  return Spec{.name = "docker", .args = {"--host", host, "ps"}, .unsetEnv = {"DOCKER_HOST", "DOCKER_CONTEXT"}};
}

// A bare `docker ps` as a caller would send it, with no host and nothing unset.
const Spec kPs{.name = "docker", .args = {"ps"}};

// Probes are recognized by "info" at index 2, after "--host" and the host. The size check keeps
// that index in bounds.
bool isProbe(const Spec& spec) { return spec.args.size() > 2 && spec.args[2] == "info"; }

// A fake Engine world: probes of the listed endpoints succeed.
std::shared_ptr<FakeRunner> engines(std::set<std::string> answering) {
  return std::make_shared<FakeRunner>([answering](const Spec& spec, Writer&) -> Error {
    // Probes of endpoints not in the set fail the way an unreachable daemon would. Every other
    // Spec succeeds.
    if (isProbe(spec) && !answering.contains(spec.args[1])) return Error::make("exit status 1");
    return {};
  });
}

struct Case {
  std::string name;
  std::vector<std::string> candidates;
  std::set<std::string> answering;
  std::optional<std::string> setHost;  // called before the commands
  // Lists every spec the fake saw across both runs, probes included.
  std::vector<Spec> want;              // for two `docker ps` in a row
  std::string wantHost;                // host() afterwards
};

class PinningTest : public testing::TestWithParam<Case> {};

TEST_P(PinningTest, PinsEveryDockerCommand) {
  const Case& c = GetParam();
  auto fake = engines(c.answering);
  auto runner = newAutoHostRunner(fake, c.candidates);
  // Called before any run, setHost pins the host so no probe follows. An empty value pins the
  // default socket.
  if (c.setHost) runner->setHost(*c.setHost);
  DiscardWriter out;
  ASSERT_FALSE(runner->run(Context::background(), out, kPs));
  ASSERT_FALSE(runner->run(Context::background(), out, kPs));
  EXPECT_EQ(fake->specs(), c.want);
  EXPECT_EQ(runner->host(), c.wantHost);
}

// When nothing answers, the command runs on the first candidate and nothing is stored, so the
// second run probes every candidate again. An empty candidate list goes straight to the default
// socket.
INSTANTIATE_TEST_SUITE_P(
    LocalRunner, PinningTest,
    testing::Values(
        Case{"SecondOfThreeAnswers",
             {"unix:///a.sock", "unix:///b.sock", "unix:///c.sock"},
             {"unix:///b.sock", "unix:///c.sock"},
             std::nullopt,
             {probe("unix:///a.sock"), probe("unix:///b.sock"), ps("unix:///b.sock"), ps("unix:///b.sock")},
             "unix:///b.sock"},
        Case{"NoneAnswersProbesAgain",
             {"unix:///a.sock", "unix:///b.sock"},
             {},
             std::nullopt,
             {probe("unix:///a.sock"), probe("unix:///b.sock"), ps("unix:///a.sock"), probe("unix:///a.sock"),
              probe("unix:///b.sock"), ps("unix:///a.sock")},
             "unix:///a.sock"},
        Case{"EmptyListUsesDefault",
             {},
             {},
             std::nullopt,
             {ps("unix:///var/run/docker.sock"), ps("unix:///var/run/docker.sock")},
             "unix:///var/run/docker.sock"},
        Case{"SetHostStopsProbing",
             {"unix:///a.sock"},
             {"unix:///a.sock"},
             "unix:///pinned.sock",
             {ps("unix:///pinned.sock"), ps("unix:///pinned.sock")},
             "unix:///pinned.sock"},
        Case{"EmptySetHostPinsDefault",
             {"unix:///a.sock"},
             {"unix:///a.sock"},
             "",
             {ps("unix:///var/run/docker.sock"), ps("unix:///var/run/docker.sock")},
             "unix:///var/run/docker.sock"}),
    [](const auto& param) { return param.param.name; });

// The endpoint goes in front of the caller's args, and the Docker variables are added after the
// caller's own unsetEnv. Name, dir, env and extraFiles pass through unchanged.
TEST(LocalRunner, KeepsTheCallersSpecAroundTheEndpoint) {
  auto fake = engines({"unix:///a.sock"});
  auto runner = newAutoHostRunner(fake, {"unix:///a.sock"});
  const Spec request{.name = "docker",
                     .args = {"compose", "up", "-d"},
                     .dir = "/srv/stack",
                     .env = {"COMPOSE_PROJECT_NAME=demo"},
                     .unsetEnv = {"COMPOSE_FILE"},
                     .extraFiles = {7}};
  DiscardWriter out;
  ASSERT_FALSE(runner->run(Context::background(), out, request));
  const Spec want{.name = "docker",
                  .args = {"--host", "unix:///a.sock", "compose", "up", "-d"},
                  .dir = "/srv/stack",
                  .env = {"COMPOSE_PROJECT_NAME=demo"},
                  .unsetEnv = {"COMPOSE_FILE", "DOCKER_HOST", "DOCKER_CONTEXT"},
                  .extraFiles = {7}};
  EXPECT_EQ(fake->specs(), (std::vector<Spec>{probe("unix:///a.sock"), want}));
}

// A docker named by path, systemctl and docker-compose are forwarded exactly as given, even an
// explicit DOCKER_HOST in env. None of them causes a probe.
TEST(LocalRunner, PassesOtherCommandsThrough) {
  const std::vector<Spec> others = {
      {.name = "/usr/bin/docker", .args = {"ps"}, .env = {"DOCKER_HOST=tcp://x:2375"}},
      {.name = "systemctl", .args = {"restart", "docker"}, .dir = "/"},
      {.name = "docker-compose", .args = {"up"}},
  };
  auto fake = engines({"unix:///a.sock"});
  auto runner = newAutoHostRunner(fake, {"unix:///a.sock"});
  DiscardWriter out;
  for (const Spec& spec : others) ASSERT_FALSE(runner->run(Context::background(), out, spec));
  EXPECT_EQ(fake->specs(), others);
}

// Once the probe succeeds, the command writes to the caller's writer and then fails. Both the
// output and the error reach the caller unchanged.
TEST(LocalRunner, ReturnsTheCommandsResultAndOutput) {
  auto fake = std::make_shared<FakeRunner>([](const Spec& spec, Writer& out) -> Error {
    if (isProbe(spec)) return {};
    if (Error err = out.write("no such container\n")) return err;
    return Error::make("execute docker: exit status 1");
  });
  auto runner = newAutoHostRunner(fake, {"unix:///a.sock"});
  StringWriter out;
  Error err = runner->run(Context::background(), out, kPs);
  EXPECT_EQ(err.message(), "execute docker: exit status 1");
  EXPECT_EQ(out.str(), "no such container\n");
}

// host() reports the first candidate, or the default socket for an empty list, without running
// anything.
TEST(LocalRunner, HostNeverProbes) {
  auto fake = engines({});
  auto runner = newAutoHostRunner(fake, {"unix:///a.sock", "unix:///b.sock"});
  EXPECT_EQ(runner->host(), "unix:///a.sock");
  EXPECT_EQ(newAutoHostRunner(fake, {})->host(), "unix:///var/run/docker.sock");
  EXPECT_TRUE(fake->specs().empty());
}

// The runner keeps its own copy of the candidates, so editing the caller's vector afterwards does
// not change host().
TEST(LocalRunner, CandidatesAreCopied) {
  std::vector<std::string> candidates{"unix:///a.sock"};
  auto runner = newAutoHostRunner(engines({}), candidates);
  candidates[0] = "unix:///changed.sock";
  EXPECT_EQ(runner->host(), "unix:///a.sock");
}

TEST(LocalRunner, CancelledContextStopsProbing) {
  auto fake = engines({"unix:///b.sock"});
  auto runner = newAutoHostRunner(fake, {"unix:///a.sock", "unix:///b.sock"});
  // cancel runs before the first run, so the context is already done when probing would start.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  DiscardWriter out;
  Error err = runner->run(ctx, out, kPs);
  // The cancellation comes back as errCanceled rather than as a failed probe.
  EXPECT_TRUE(is(err, errCanceled()));
  // Nothing was stored: a live context finds the answering endpoint.
  ASSERT_FALSE(runner->run(Context::background(), out, kPs));
  EXPECT_EQ(runner->host(), "unix:///b.sock");
}

// Two commands resolve at once. The first blocks in its probe of A until the
// second has found B; A then answers too, but B was stored first and both
// commands use it.
TEST(LocalRunner, FirstStoredEndpointWins) {
  std::promise<void> firstProbing;
  std::promise<void> secondDone;
  std::shared_future<void> secondDoneFuture = secondDone.get_future().share();
  std::mutex mu;
  // Probes of A are counted under mu because both threads reach the fake. The first probe blocks,
  // and the second returns at once.
  int probesOfA = 0;
  auto fake = std::make_shared<FakeRunner>([&](const Spec& spec, Writer&) -> Error {
    if (!isProbe(spec) || spec.args[1] != "unix:///a.sock") return {};
    int n;
    {
      std::lock_guard lock(mu);
      n = ++probesOfA;
    }
    // The second command's probe of A fails immediately, so that command moves on to B and stores
    // it while the first is still blocked.
    if (n == 2) return Error::make("exit status 1");
    // Tells the main thread that the first command is inside its probe of A, then holds that probe
    // open until the second command has finished.
    firstProbing.set_value();
    secondDoneFuture.wait();
    return {};
  });
  auto runner = newAutoHostRunner(fake, {"unix:///a.sock", "unix:///b.sock"});

  std::thread first([&] {
    DiscardWriter out;
    EXPECT_FALSE(runner->run(Context::background(), out, kPs));
  });
  // Waits until the first thread is blocked in its probe, so the second resolution starts strictly
  // after it.
  firstProbing.get_future().wait();
  DiscardWriter out;
  EXPECT_FALSE(runner->run(Context::background(), out, kPs));
  // Releases the first probe, which now reports A as answering. The runner must still use the B it
  // already stored.
  secondDone.set_value();
  first.join();

  std::vector<Spec> commands;
  for (const Spec& spec : fake->specs()) {
    if (!isProbe(spec)) commands.push_back(spec);
  }
  // Only the `ps` commands are compared, because the order of probes across the two threads is not
  // fixed.
  EXPECT_EQ(commands, (std::vector<Spec>{ps("unix:///b.sock"), ps("unix:///b.sock")}));
  EXPECT_EQ(runner->host(), "unix:///b.sock");
}

}  // namespace
}  // namespace vx::steps::docker
