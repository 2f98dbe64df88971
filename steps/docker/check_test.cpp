/*
 * Tests of the Docker version check. Table tests fix how versionParts reads each dotted part and
 * how compareVersions orders two versions. A parameterized suite drives the check step through a
 * FakeRunner whose handler answers the Engine or the Compose query, and it compares the step's
 * printed line and error with each case. Two single tests fix the step's identity, the exact
 * commands it issues in order, and that a cancelled context issues none.
 */
#include "steps/docker/check.h"

#include <gtest/gtest.h>

#include "command/fake_runner.h"

namespace vx::steps::docker {
namespace {

using command::FakeRunner;
using command::Spec;

TEST(VersionParts, ReadsDigitsOfEachPart) {
  struct Case {
    std::string version;
    std::vector<int64_t> want;
  };
  // Worked cases: "24+dfsg1" ends in a digit, so nothing is dropped and the whole part is
  // unreadable, giving 0. In "vv1.2" only one "v" goes, so "v1" reads 0. An empty string is one
  // empty part, 0. The empty middle of "1..3" is 0. A part too large for int64 reads 0. A leading
  // sign is accepted, so "-2" stays negative.
  const std::vector<Case> cases = {
      {"24.0.7", {24, 0, 7}},
      {"v2.20.0", {2, 20, 0}},
      {"24.0.7-ce", {24, 0, 7}},
      {"2.27.0-desktop.1", {2, 27, 0, 1}},
      {"24+dfsg1.2", {0, 2}},
      {"vv1.2", {0, 2}},
      {"", {0}},
      {"1..3", {1, 0, 3}},
      {"99999999999999999999999.1", {0, 1}},
      {"+5.-2", {5, -2}},
  };
  for (const Case& c : cases) EXPECT_EQ(versionParts(c.version), c.want) << c.version;
}

TEST(CompareVersions, ComparesNumerically) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The "-desktop.1" suffix splits into a fourth part 1, so that version ranks above "2.27.0".
  // "-ce" only strips digits' trailing text, so "24.0.7-ce" equals "24.0.7". "24+dfsg1" reads 0,
  // below "1".
  const std::vector<Case> cases = {
      {"24.0", "24.0.0", 0},
      {"24.0.0", "24.0", 0},
      {"23.0.6", "24.0.0", -1},
      {"24.0.10", "24.0.9", 1},
      {"v2.20.0", "2.20.0", 0},
      {"2.27.0-desktop.1", "2.27.0", 1},
      {"24.0.7-ce", "24.0.7", 0},
      {"24+dfsg1", "1", -1},
      {"1.2.3.4", "1.2.3.5", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// One run of the step. An empty minimum means no bound. wantOutput stays empty in every failing
// case, so nothing is printed unless both versions pass.
struct CheckCase {
  std::string name;
  std::string engineOutput;
  std::string composeOutput;
  std::string failing;  // "engine" or "compose": that command fails
  std::string minEngine;
  std::string minCompose;
  std::string wantOutput;
  std::string wantError;
};

class CheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, ComparesWithTheMinimums) {
  const CheckCase& c = GetParam();
  // The handler tells the two queries apart by the first argument: "version" is the Engine query,
  // anything else the Compose one. It writes its output before failing, so the failing cases also
  // show that the step's error carries the runner's error, not what the command printed.
  auto fake = std::make_shared<FakeRunner>([&](const Spec& spec, Writer& out) -> Error {
    const bool engine = spec.args.front() == "version";
    if (Error err = out.write(engine ? c.engineOutput : c.composeOutput)) return err;
    if (c.failing == (engine ? "engine" : "compose")) return Error::make("execute docker: exit status 1");
    return {};
  });
  auto step = check({.runner = fake, .minEngine = c.minEngine, .minCompose = c.minCompose});
  StringWriter out;
  Error err = step.run(Context::background(), out);
  EXPECT_EQ(err.message(), c.wantError);
  EXPECT_EQ(out.str(), c.wantOutput);
}

// These cases show the printed versions trimmed of their newline, the leading "v" of "v2.29.7"
// dropped in the summary, and versions exactly at the minimum passing. In ComposeFails the Engine
// query has already succeeded with no minimum before Compose fails.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckTest,
    testing::Values(
        CheckCase{"Passes", "27.3.1\n", "v2.29.7\n", "", "24.0.0", "2.20.0",
                  "Docker Engine 27.3.1, Docker Compose 2.29.7\n", ""},
        CheckCase{"ExactMinimumsPass", "24.0.0", "v2.20.0", "", "24.0.0", "2.20.0",
                  "Docker Engine 24.0.0, Docker Compose 2.20.0\n", ""},
        CheckCase{"OldEngine", "23.0.6\n", "2.29.7", "", "24.0.0", "2.20.0", "",
                  "Docker Engine 23.0.6 is older than required 24.0.0"},
        CheckCase{"OldCompose", "27.3.1", "v2.19.1\n", "", "24.0.0", "2.20.0", "",
                  "Docker Compose 2.19.1 is older than required 2.20.0"},
        CheckCase{"NoMinimums", "1.0", "0.1", "", "", "", "Docker Engine 1.0, Docker Compose 0.1\n", ""},
        CheckCase{"EngineFails", "Cannot connect to the Docker daemon", "", "engine", "", "", "",
                  "get Docker Engine version: execute docker: exit status 1"},
        CheckCase{"ComposeFails", "27.3.1", "docker: 'compose' is not a docker command.", "compose", "", "", "",
                  "get Docker Compose version: execute docker: exit status 1"}),
    [](const auto& param) { return param.param.name; });

// A FakeRunner with no handler records the calls and lets them succeed with empty output. With
// empty minimums the step then passes. The recorded specs fix the order: the Engine's server
// version first, then the short Compose version, both using the configured binary.
TEST(Check, IdentityAndCommands) {
  auto fake = std::make_shared<FakeRunner>();
  auto step = check({.runner = fake, .binary = "/opt/bin/docker"});
  EXPECT_EQ(step.id, "check-docker");
  EXPECT_EQ(step.title, "Проверка Docker");
  EXPECT_EQ(step.description, "Проверяем Docker Engine и Docker Compose.");
  StringWriter out;
  ASSERT_FALSE(step.run(Context::background(), out));
  EXPECT_EQ(fake->specs(), (std::vector<Spec>{
                               {.name = "/opt/bin/docker", .args = {"version", "--format", "{{.Server.Version}}"}},
                               {.name = "/opt/bin/docker", .args = {"compose", "version", "--short"}},
                           }));
}

// The context is cancelled before run, so the step returns the cancellation error itself and the
// fake records no command.
TEST(Check, CancelledContextRunsNothing) {
  auto fake = std::make_shared<FakeRunner>();
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  StringWriter out;
  Error err = check({.runner = fake}).run(ctx, out);
  EXPECT_TRUE(err.same(errCanceled()));
  EXPECT_TRUE(fake->specs().empty());
}

}  // namespace
}  // namespace vx::steps::docker
