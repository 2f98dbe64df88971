/*
 * Tests the path layout and the two Compose stacks using a fake command runner. newPaths keeps the
 * root as given but normalises each derived path. Each stack prefixes its own Compose flags and
 * runs in the root. output returns the captured text, or wraps the failure.
 */
#include "product/compose.h"

#include <gtest/gtest.h>

#include "command/fake_runner.h"
#include "product/paths.h"

namespace vx::product {
namespace {

TEST(Paths, Layout) {
  // The root is kept verbatim with "//" and "./", while every derived path is normalised to
  // "/srv/delivery/...".
  Paths p = newPaths("/srv//delivery/./");
  EXPECT_EQ(p.root, "/srv//delivery/./");
  EXPECT_EQ(p.releaseEnv, "/srv/delivery/release.env");
  EXPECT_EQ(p.serverEnv, "/srv/delivery/config/server.env");
  EXPECT_EQ(p.clientEnv, "/srv/delivery/config/client.env");
  EXPECT_EQ(p.rudoVOEnv, "/srv/delivery/config/rudovo.env");
  EXPECT_EQ(p.serverTpl, "/srv/delivery/config/server.env.example");
  EXPECT_EQ(p.clientTpl, "/srv/delivery/config/client.env.example");
  EXPECT_EQ(p.rudoVOTpl, "/srv/delivery/config/rudovo.env.example");
  EXPECT_EQ(p.mainCompose, "/srv/delivery/compose/vexidor.yml");
  EXPECT_EQ(p.vulnCompose, "/srv/delivery/compose/rudovo-private.yml");
}

TEST(ComposeStack, PrefixesAndWorkingDirectory) {
  auto runner = std::make_shared<command::FakeRunner>();
  Stacks stacks = newStacks(runner, newPaths("/r"));
  StringWriter out;
  ASSERT_FALSE(stacks.main.run(Context::background(), out, {"config", "--quiet"}));
  ASSERT_FALSE(stacks.rudoVO.run(Context::background(), out, {"up", "-d", "vuln-api"}));
  ASSERT_FALSE(stacks.main.run(Context::background(), out, {"ps"}));
  auto specs = runner->specs();
  ASSERT_EQ(specs.size(), 3u);
  // The main stack passes three env files and the main Compose file. The other stack passes the
  // release file, its own env file, its Compose file and the maintenance profile.
  EXPECT_EQ(specs[0], (command::Spec{.name = "docker",
                                     .args = {"compose", "--project-directory", "/r", "--env-file", "/r/release.env",
                                              "--env-file", "/r/config/server.env", "--env-file",
                                              "/r/config/client.env", "--file", "/r/compose/vexidor.yml", "config",
                                              "--quiet"},
                                     .dir = "/r"}));
  EXPECT_EQ(specs[1], (command::Spec{.name = "docker",
                                     .args = {"compose", "--project-directory", "/r", "--env-file", "/r/release.env",
                                              "--env-file", "/r/config/rudovo.env", "--file",
                                              "/r/compose/rudovo-private.yml", "--profile", "maintenance", "up", "-d",
                                              "vuln-api"},
                                     .dir = "/r"}));
  // The stack's own prefix never grows.
  EXPECT_EQ(specs[2].args.size(), 12u);
  // Eleven prefix arguments plus the one-word action "ps" give the twelve recorded for the third
  // call.
  EXPECT_EQ(stacks.main.args().size(), 11u);
}

TEST(ComposeStack, OutputAndFailure) {
  // The fake writes a message and fails when the last argument is "bad"; otherwise it writes a
  // port line.
  auto runner = std::make_shared<command::FakeRunner>([](const command::Spec& spec, Writer& out) -> Error {
    if (spec.args.back() == "bad") {
      (void)out.write("no such service\n");
      return Error::make("execute docker: exit status 1");
    }
    return out.write("0.0.0.0:18081\n");
  });
  Stacks stacks = newStacks(runner, newPaths("/r"));
  auto ok = stacks.rudoVO.output(Context::background(), {"port", "vuln-api", "8081"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "0.0.0.0:18081\n");
  auto bad = stacks.rudoVO.output(Context::background(), {"port", "bad"});
  ASSERT_FALSE(bad);
  // A failure returns only the error, prefixed "run Docker Compose: ", and none of the captured
  // text.
  EXPECT_EQ(bad.error().message(), "run Docker Compose: execute docker: exit status 1");
}

}  // namespace
}  // namespace vx::product
