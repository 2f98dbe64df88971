/*
 * Tests of inspect and dockerServiceAvailable. A FakeRunner handler looks up each call's
 * arguments, joined by spaces, in the case's answer map. So a case names only the probes that
 * print or fail, and every other probe succeeds silently. Each case then compares the three flags,
 * the problem texts, ready(), the binary name and the argument lists actually run, in order.
 */
#include "steps/docker/inspect.h"

#include <map>

#include <gtest/gtest.h>

#include "command/fake_runner.h"

namespace vx::steps::docker {
namespace {

using command::FakeRunner;
using command::Spec;

// How one probe answers: what it prints and whether it fails.
struct Answer {
  std::string output;
  std::string error;  // empty: success
};

// Map keys must match argsKey exactly: the arguments joined with single spaces.
const std::string kVersion = "--version";
const std::string kCompose = "compose version --short";
const std::string kInfo = "info --format {{.ServerVersion}}";

std::string argsKey(const Spec& spec) {
  std::string key;
  // A separator goes before every argument but the first, so {"compose","version","--short"}
  // becomes "compose version --short".
  for (const std::string& arg : spec.args) key += (key.empty() ? "" : " ") + arg;
  return key;
}

struct Case {
  std::string name;
  std::map<std::string, Answer> answers;  // by argument list; absent: success, silent
  Status want;
  std::vector<std::string> wantArgs;
};

class InspectTest : public testing::TestWithParam<Case> {};

TEST_P(InspectTest, ReportsWhatAnswers) {
  const Case& c = GetParam();
  FakeRunner fake([&](const Spec& spec, Writer& out) -> Error {
    auto it = c.answers.find(argsKey(spec));
    // An unlisted probe succeeds with no output, so a case with no failing answers comes out fully
    // ready.
    if (it == c.answers.end()) return {};
    if (Error err = out.write(it->second.output)) return err;
    return it->second.error.empty() ? Error{} : Error::make(it->second.error);
  });
  const Status got = inspect(Context::background(), &fake, "docker");
  EXPECT_EQ(got.cli, c.want.cli);
  EXPECT_EQ(got.compose, c.want.compose);
  EXPECT_EQ(got.daemon, c.want.daemon);
  EXPECT_EQ(got.problems, c.want.problems);
  // ready() must be exactly the conjunction of the three flags.
  EXPECT_EQ(got.ready(), c.want.cli && c.want.compose && c.want.daemon);
  std::vector<std::string> args;
  for (const Spec& spec : fake.specs()) {
    EXPECT_EQ(spec.name, "docker");
    args.push_back(argsKey(spec));
  }
  EXPECT_EQ(args, c.wantArgs);
}

const std::string kNotFound = R"(execute docker: exec: "docker": executable file not found in $PATH)";

// NoDockerCommand: the info probe never runs once --version fails, but Compose is still probed.
// DaemonDownPrefersOutput: the printed line is trimmed and quoted instead of the exit status.
// ComposeMissing: a Compose failure does not stop the info probe.
INSTANTIATE_TEST_SUITE_P(
    Inspect, InspectTest,
    testing::Values(
        Case{"AllAnswer",
             {{kVersion, {"Docker version 27.3.1, build ce12230\n", ""}}},
             {true, true, true, {}},
             {kVersion, kCompose, kInfo}},
        Case{"NoDockerCommand",
             {{kVersion, {"", kNotFound}}, {kCompose, {"", kNotFound}}},
             {false, false, false,
              {"Docker CLI недоступен: " + kNotFound, "Docker Compose недоступен: " + kNotFound}},
             {kVersion, kCompose}},
        Case{"DaemonDownPrefersOutput",
             {{kInfo,
               {"  Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n",
                "execute docker: exit status 1"}}},
             {true, true, false,
              {"Docker daemon недоступен: Cannot connect to the Docker daemon at unix:///var/run/docker.sock."}},
             {kVersion, kCompose, kInfo}},
        Case{"ComposeMissing",
             {{kCompose, {"docker: 'compose' is not a docker command.\n", "execute docker: exit status 1"}}},
             {true, false, true, {"Docker Compose недоступен: docker: 'compose' is not a docker command."}},
             {kVersion, kCompose, kInfo}}),
    [](const auto& param) { return param.param.name; });

// With no problems, the joined text is empty rather than a lone separator.
TEST(Inspect, DetailsJoinProblems) {
  Status status{.problems = {"Docker CLI недоступен: x", "Docker Compose недоступен: y"}};
  EXPECT_EQ(status.details(), "Docker CLI недоступен: x; Docker Compose недоступен: y");
  EXPECT_EQ(Status{}.details(), "");
}

// Every probe succeeds silently here, so all three run, each with the given path as the command
// name.
TEST(Inspect, UsesTheGivenBinary) {
  FakeRunner fake;
  const Status got = inspect(Context::background(), &fake, "/usr/local/bin/docker");
  EXPECT_TRUE(got.ready());
  ASSERT_EQ(fake.specs().size(), 3u);
  for (const Spec& spec : fake.specs()) EXPECT_EQ(spec.name, "/usr/local/bin/docker");
}

// Leaving out the binary argument gives an empty view, which becomes "docker".
TEST(Inspect, EmptyBinaryMeansDocker) {
  FakeRunner fake;
  (void)inspect(Context::background(), &fake);
  ASSERT_FALSE(fake.specs().empty());
  EXPECT_EQ(fake.specs().front(), (Spec{.name = "docker", .args = {"--version"}}));
}

// Both branches print the same unit text, so only the runner's error decides the result. Each run
// issues exactly one systemctl call.
TEST(DockerServiceAvailable, AsksSystemdForTheUnit) {
  for (bool installed : {true, false}) {
    FakeRunner fake([&](const Spec&, Writer& out) -> Error {
      if (Error err = out.write("[Unit]\n")) return err;
      return installed ? Error{} : Error::make("execute systemctl: exit status 1");
    });
    EXPECT_EQ(dockerServiceAvailable(Context::background(), &fake), installed);
    EXPECT_EQ(fake.specs(), (std::vector<Spec>{{.name = "systemctl", .args = {"cat", "docker.service"}}}));
  }
}

}  // namespace
}  // namespace vx::steps::docker
