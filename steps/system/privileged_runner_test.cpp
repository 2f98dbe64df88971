/*
 * Drives PrivilegedRunner over a FakeRunner whose id answer, id failure and command failure come
 * from each case. Each case checks the recorded specs, the returned error text and what reaches
 * the caller's writer. Further tests show that the user is checked again before each command and
 * that a root command's error comes back as the same object.
 */
#include "steps/system/privileged_runner.h"

#include <gtest/gtest.h>

#include "command/fake_runner.h"

namespace vx::steps::system {
namespace {

using command::FakeRunner;
using command::Spec;

const Spec idSpec{.name = "id", .args = {"-u"}};
// The request carries dir, env and unsetEnv, so comparing against it shows that elevation keeps
// those fields and changes only the name and args.
const Spec request{.name = "install",
                   .args = {"-d", "/opt/example"},
                   .dir = "/tmp",
                   .env = {"LANG=C"},
                   .unsetEnv = {"DOCKER_HOST"}};

struct Case {
  std::string name;
  std::string idOutput;
  std::string sudoBinary;
  bool idFails = false;
  bool commandFails = false;
  std::vector<Spec> wantSpecs;
  std::string wantError;
};

// Builds the spec expected after elevation: the request's fields, with the tool as the name and
// -n, -- and the original name placed before its arguments.
Spec elevated(std::string tool) {
  Spec spec = request;
  spec.name = std::move(tool);
  spec.args = {"-n", "--", "install", "-d", "/opt/example"};
  return spec;
}

class PrivilegedRunnerTest : public testing::TestWithParam<Case> {};

TEST_P(PrivilegedRunnerTest, RunsDirectlyOrThroughElevation) {
  const Case& c = GetParam();
  // Any non-id command writes "done\n", so out holds it only if the request really ran. When id
  // fails nothing else runs and out stays empty.
  auto fake = std::make_shared<FakeRunner>([&](const Spec& spec, Writer& out) -> Error {
    if (spec.name == "id") {
      if (Error err = out.write(c.idOutput)) return err;
      return c.idFails ? Error::make("exit status 1") : Error{};
    }
    if (Error err = out.write("done\n")) return err;
    return c.commandFails ? Error::make("exit status 1") : Error{};
  });
  PrivilegedRunner runner(fake, c.sudoBinary);
  StringWriter out;

  Error err = runner.run(Context::background(), out, request);

  EXPECT_EQ(err.message(), c.wantError);
  EXPECT_EQ(fake->specs(), c.wantSpecs);
  // The user check's own output never reaches the caller.
  EXPECT_EQ(out.str(), c.idFails ? "" : "done\n");
}

// zero_prefix and empty_id show that only an exact trimmed "0" counts as root: both "00" and no
// output take the elevated path. Only the elevated error is wrapped with the command name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivilegedRunnerTest,
    testing::Values(
        Case{.name = "root", .idOutput = "0\n", .wantSpecs = {idSpec, request}},
        Case{.name = "root_padded", .idOutput = " 0 \r\n", .wantSpecs = {idSpec, request}},
        Case{.name = "user", .idOutput = "1000\n", .wantSpecs = {idSpec, elevated("sudo")}},
        Case{.name = "zero_prefix", .idOutput = "00\n", .wantSpecs = {idSpec, elevated("sudo")}},
        Case{.name = "empty_id", .idOutput = "", .wantSpecs = {idSpec, elevated("sudo")}},
        Case{.name = "other_tool", .idOutput = "1000\n", .sudoBinary = "doas",
             .wantSpecs = {idSpec, elevated("doas")}},
        Case{.name = "id_fails", .idOutput = "id: cannot find name\n", .idFails = true,
             .wantSpecs = {idSpec}, .wantError = "determine effective user: exit status 1"},
        Case{.name = "user_command_fails", .idOutput = "1000\n", .commandFails = true,
             .wantSpecs = {idSpec, elevated("sudo")},
             .wantError = "run privileged command install: exit status 1"},
        Case{.name = "root_command_fails", .idOutput = "0\n", .commandFails = true,
             .wantSpecs = {idSpec, request}, .wantError = "exit status 1"}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// The fake answers 0 to the first id call and 1000 afterwards, so the second command must be
// elevated. The test would fail if the user were cached.
TEST(PrivilegedRunner, ChecksTheUserForEveryCommand) {
  int calls = 0;
  auto fake = std::make_shared<FakeRunner>([&](const Spec& spec, Writer& out) -> Error {
    if (spec.name != "id") return {};
    // Root first, then no longer.
    return out.write(calls++ == 0 ? "0\n" : "1000\n");
  });
  PrivilegedRunner runner(fake);
  DiscardWriter out;

  ASSERT_FALSE(runner.run(Context::background(), out, request));
  ASSERT_FALSE(runner.run(Context::background(), out, request));

  EXPECT_EQ(fake->specs(), (std::vector<Spec>{idSpec, request, idSpec, elevated("sudo")}));
}

TEST(PrivilegedRunner, RootCommandErrorIsReturnedUnchanged) {
  const Error failure = Error::make("exit status 2");
  auto fake = std::make_shared<FakeRunner>([&](const Spec& spec, Writer& out) -> Error {
    if (spec.name == "id") return out.write("0\n");
    return failure;
  });
  PrivilegedRunner runner(fake);
  DiscardWriter out;

  EXPECT_TRUE(runner.run(Context::background(), out, request).same(failure));
}

}  // namespace
}  // namespace vx::steps::system
