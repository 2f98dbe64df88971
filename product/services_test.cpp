/*
 * Tests the service steps against ComposeFake, which records each command as "<stack>: <args>"
 * with the in-container scripts spelled as placeholders and answers each command with scripted
 * output or failure. Release builds a temporary release root whose RudoVO env file supplies the
 * port and dump settings. The tests compare the recorded command order, the user-visible output
 * and full error chains, and exercise waitUntil, port parsing and the RudoVO source rules
 * directly.
 */
#include "product/services.h"

#include <gtest/gtest.h>

#include "product/compose_fake_test.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ComposeFake;

// A release root with the env files apply-services reads.
struct Release {
  // The default env gives the API host port 18081 and a relative dump directory, resolved below
  // the temporary root.
  explicit Release(std::string rudoVOEnv = "VULN_API_PORT=18081\nPRIVATE_DUMP_DIR=data/rudovo\n") {
    dir.write("config/rudovo.env", rudoVOEnv);
    paths = newPaths(dir.path());
    config.root = dir.path();
    config.runner = fake.runner;
    // A short timeout keeps any readiness wait in these tests brief.
    config.timeout = 50ms;
  }
  Error apply(std::string& output) {
    StringWriter out;
    Error err = applyServicesStep(config, paths).run(Context::background(), out);
    output = out.str();
    return err;
  }

  testkit::TempDir dir;
  Paths paths;
  ComposeFake fake;
  Config config;
};

const std::vector<std::string> kDatabaseSync(const std::string& stack, const std::string& service) {
  // One successful password sync takes three commands: start, a single readiness probe that passes
  // at once, and the password script.
  return {stack + " up -d " + service, stack + " exec -T " + service + " sh -ec <readiness>",
          stack + " exec -T " + service + " sh -ec <password-sync>"};
}

TEST(ApplyServices, NewRudoVOStartsEmpty) {
  Release r;
  // "f" means no public tables, so the database counts as new; with no dump files present,
  // selection yields the empty start.
  r.fake.on("rudovo: exec -T vuln-postgres sh -ec <exists-query>", {{"f\n"}});
  r.fake.on("rudovo: port vuln-api 8081", {{"0.0.0.0:18081\n"}});
  std::string output;
  Error err = r.apply(output);
  ASSERT_FALSE(err) << err.message();
  // Expected order: RudoVO password, existence check, migrate, API start and port check, then the
  // main database sync, migration and start; no import or pull appears.
  std::vector<std::string> want = kDatabaseSync("rudovo:", "vuln-postgres");
  for (std::string a : {"rudovo: exec -T vuln-postgres sh -ec <exists-query>", "rudovo: run --rm vuln-migrate",
                        "rudovo: up -d vuln-api", "rudovo: port vuln-api 8081"}) {
    want.push_back(a);
  }
  for (const std::string& a : kDatabaseSync("main:", "db")) want.push_back(a);
  want.push_back("main: run --rm db-migrate");
  want.push_back("main: up -d --remove-orphans");
  EXPECT_EQ(r.fake.actions(), want);
  // Only three lines are printed, since the matching port triggers no recreation message.
  EXPECT_EQ(output,
            "Пароль базы vuln-postgres синхронизирован\n"
            "RudoVO будет инициализирована без первоначального дампа\n"
            "Пароль базы db синхронизирован\n");
}

TEST(ApplyServices, ExistingRudoVOIsKeptButMigrated) {
  Release r;
  r.config.rudoVOSource = "file";
  // The leading space is trimmed away; although the source is "file", an existing database is not
  // imported again.
  r.fake.on("rudovo: exec -T vuln-postgres sh -ec <exists-query>", {{" t\n"}});
  // A bracketed IPv6 answer is accepted as port 18081.
  r.fake.on("rudovo: port vuln-api 8081", {{"[::]:18081\n"}});
  std::string output;
  ASSERT_FALSE(r.apply(output));
  auto actions = r.fake.actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "rudovo: run --rm vuln-import"), 0);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "rudovo: run --rm vuln-migrate"), 1);
  EXPECT_NE(output.find("Существующая RudoVO сохранена\n"), std::string::npos);
}

TEST(ApplyServices, SourceSelectsTheImport) {
  const struct {
    std::string source;
    std::vector<std::string> files;  // below data/rudovo
    std::string rudoVOEnvExtra;
    std::string wantAction;  // empty: no import
    std::string wantErr;     // with %s for the dump directory or the env path
  } cases[] = {
      {"auto", {}, "", "", ""},
      {"auto", {"rudovo.dump", "rudovo.dump.sha256"}, "", "rudovo: run --rm vuln-import", ""},
      {"auto", {"rudovo.dump"}, "", "", "both rudovo.dump and rudovo.dump.sha256 are required in %s"},
      {"file", {"rudovo.dump"}, "", "", "rudovo.dump and rudovo.dump.sha256 are required in %s"},
      {"file", {"rudovo.dump", "rudovo.dump.sha256"}, "", "rudovo: run --rm vuln-import", ""},
      {"empty", {"rudovo.dump", "rudovo.dump.sha256"}, "", "", ""},
      {"remote", {}, "VULN_REMOTE_URL=https://central.example\nVULN_REMOTE_API_KEY=k\n", "rudovo: run --rm vuln-pull",
       ""},
      {"remote", {}, "VULN_REMOTE_URL=http://central.example\nVULN_REMOTE_API_KEY=k\n", "",
       "remote RudoVO source requires HTTPS URL and API key"},
      {"remote", {}, "VULN_REMOTE_URL=HTTPS://central.example\nVULN_REMOTE_API_KEY=k\n", "",
       "remote RudoVO source requires HTTPS URL and API key"},
      {"remote", {}, "VULN_REMOTE_URL=https://central.example\nVULN_REMOTE_API_KEY=\n", "",
       "remote RudoVO source requires VULN_REMOTE_API_KEY: required environment value VULN_REMOTE_API_KEY is empty in "
       "%s"},
      {"remote", {}, "VULN_REMOTE_API_KEY=k\n", "",
       "required environment value VULN_REMOTE_URL is empty in %s"},
  };
  // The table covers detection with none, both or one file, explicit file and empty sources, and
  // remote URLs with the wrong scheme, wrong case, an empty key or no URL.
  for (const auto& c : cases) {
    // Each case gets a fresh release with its extra env lines appended to the defaults.
    Release r("VULN_API_PORT=18081\nPRIVATE_DUMP_DIR=data/rudovo\n" + c.rudoVOEnvExtra);
    r.config.rudoVOSource = c.source;
    for (const std::string& f : c.files) r.dir.write("data/rudovo/" + f, "x");
    // A port answer without a trailing newline is still accepted.
    r.fake.on("rudovo: port vuln-api 8081", {{"0.0.0.0:18081"}});
    std::string output;
    Error err = r.apply(output);
    std::string label = c.source + " " + std::to_string(c.files.size()) + " " + c.rudoVOEnvExtra;
    if (!c.wantErr.empty()) {
      // Errors about an env value name the env file; the others name the resolved dump directory.
      std::string where = c.wantErr.find("environment value") != std::string::npos ? r.paths.rudoVOEnv
                                                                                     : r.dir.join("data/rudovo");
      std::string want = c.wantErr;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, where);
      EXPECT_EQ(err.message(), want) << label;
      continue;
    }
    ASSERT_FALSE(err) << label << ": " << err.message();
    auto actions = r.fake.actions();
    // Import and pull must each appear exactly once when expected and never otherwise.
    for (std::string import : {"rudovo: run --rm vuln-import", "rudovo: run --rm vuln-pull"}) {
      EXPECT_EQ(std::count(actions.begin(), actions.end(), import), import == c.wantAction ? 1 : 0) << label;
    }
  }
}

TEST(ApplyServices, AbsoluteDumpDirectory) {
  testkit::TempDir dump;
  dump.write("rudovo.dump", "x");
  dump.write("rudovo.dump.sha256", "x");
  // The dump directory is an absolute path outside the release root.
  Release r("VULN_API_PORT=18081\nPRIVATE_DUMP_DIR=" + dump.path() + "\n");
  auto dir = rudoVODumpDirectory(r.paths);
  ASSERT_TRUE(dir);
  // It comes back unchanged rather than joined to the root.
  EXPECT_EQ(*dir, dump.path());
  auto source = selectRudoVOSource(r.config, r.paths);
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, "file");
}

TEST(ApplyServices, FailuresNameTheirStage) {
  const struct {
    std::string failing;
    std::string want;
  } cases[] = {
      {"rudovo: up -d vuln-postgres", "synchronize RudoVO password: run Docker Compose: execute docker: exit status 1"},
      {"rudovo: exec -T vuln-postgres sh -ec <password-sync>",
       "synchronize RudoVO password: run Docker Compose: execute docker: exit status 1"},
      {"rudovo: exec -T vuln-postgres sh -ec <exists-query>",
       "check RudoVO initialization: run Docker Compose: execute docker: exit status 1"},
      {"rudovo: run --rm vuln-migrate", "migrate RudoVO: run Docker Compose: execute docker: exit status 1"},
      {"rudovo: up -d vuln-api", "start RudoVO API: run Docker Compose: execute docker: exit status 1"},
      {"main: exec -T db sh -ec <password-sync>",
       "synchronize Vexidor database password: run Docker Compose: execute docker: exit status 1"},
      {"main: run --rm db-migrate", "migrate Vexidor database: run Docker Compose: execute docker: exit status 1"},
      {"main: up -d --remove-orphans", "start Vexidor services: run Docker Compose: execute docker: exit status 1"},
  };
  for (const auto& c : cases) {
    Release r;
    r.fake.on("rudovo: port vuln-api 8081", {{"0.0.0.0:18081"}});
    // Every other command succeeds, so each case has exactly one failing stage.
    r.fake.on(c.failing, {{.fail = true}});
    std::string output;
    EXPECT_EQ(r.apply(output).message(), c.want) << c.failing;
    // The failing command is the last one recorded, so nothing after it ran.
    EXPECT_EQ(r.fake.actions().back(), c.failing);
  }
}

TEST(ApplyServices, DatabaseNeverReady) {
  Release r;
  // With 1ms the deadline passes during the first wait, so the error carries the first probe's
  // failure.
  r.config.timeout = 1ms;
  r.fake.on("rudovo: exec -T vuln-postgres sh -ec <readiness>", {{"psql: connection refused\n", true}});
  std::string output;
  Error err = r.apply(output);
  EXPECT_EQ(err.message(),
            "synchronize RudoVO password: database service vuln-postgres is not ready: timeout after 1ms: run Docker "
            "Compose: execute docker: exit status 1");
  // Nothing is printed: the probe's psql text goes to the discard writer and the success line is
  // never reached.
  EXPECT_EQ(output, "");
}

TEST(WaitUntil, RetriesUntilTheProbeSucceeds) {
  int calls = 0;
  // The first probe fails and the second passes after one two-second probe interval.
  Error err = waitUntil(Context::background(), 10s, [&] {
    return ++calls < 2 ? Error::make("not yet") : Error{};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
}

TEST(WaitUntil, CancellationWinsOverTheTimeout) {
  auto [ctx, cancel] = withCancel(Context::background());
  Error err = waitUntil(ctx, 10s, [&] {
    // Cancelling inside the probe ends the wait long before the ten-second timeout.
    cancel();
    return Error::make("not yet");
  });
  // The result is the cancellation itself, not the timeout message.
  EXPECT_TRUE(is(err, errCanceled()));
}

TEST(EnsureComposePort, RecreatesOnlyWhenTheHostPortDiffers) {
  const struct {
    std::vector<Answer> answers;
    std::vector<std::string> wantActions;
    std::string wantOutput;
    std::string wantErr;
  } cases[] = {
      {{{"0.0.0.0:18081\n"}}, {"rudovo: port vuln-api 8081"}, "", ""},
      {{{"0.0.0.0:8081\n"}, {"0.0.0.0:18081\n"}},
       {"rudovo: port vuln-api 8081", "rudovo: up -d --force-recreate vuln-api", "rudovo: port vuln-api 8081"},
       "Публикация порта 18081 не активна, пересоздаём vuln-api\n",
       ""},
      {{{"", true}, {"[::]:18081"}},
       {"rudovo: port vuln-api 8081", "rudovo: up -d --force-recreate vuln-api", "rudovo: port vuln-api 8081"},
       "Публикация порта 18081 не активна, пересоздаём vuln-api\n",
       ""},
      {{{"0.0.0.0:18081\n[::]:18081\n"}},
       {"rudovo: port vuln-api 8081", "rudovo: up -d --force-recreate vuln-api", "rudovo: port vuln-api 8081"},
       "Публикация порта 18081 не активна, пересоздаём vuln-api\n",
       "expected host port 18081, Docker Compose reports \"0.0.0.0:18081\\n[::]:18081\""},
  };
  // A matching port needs one query; a wrong port or a failed first query leads to one recreation
  // and a second query; a two-line answer fails parsing both times.
  for (const auto& c : cases) {
    ComposeFake fake;
    Stacks stacks = newStacks(fake.runner, newPaths("/r"));
    fake.on("rudovo: port vuln-api 8081", c.answers);
    StringWriter out;
    Error err = ensureComposePort(Context::background(), out, "vuln-api", "8081", stacks.rudoVO, "18081");
    // A null error has an empty message, which is what the successful cases expect.
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(fake.actions(), c.wantActions);
    EXPECT_EQ(out.str(), c.wantOutput);
  }
}

TEST(PublishedPort, SplitsHostAndPort) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"0.0.0.0:18081\n", "18081"}, {"[::]:18081", "18081"},     {"  127.0.0.1:1 ", "1"},
      {"", ""},                     {"18081", ""},               {":::18081", ""},
      {"[::]18081", ""},            {"0.0.0.0:1\n[::]:1", ""},   {"host:", ""},
      {"[a:b]:x]", ""},
  };
  // Surrounding spaces and newlines are trimmed; no colon, an unbracketed colon in the host or
  // misplaced brackets give an empty port.
  for (const auto& c : cases) EXPECT_EQ(publishedPort(c.in), c.want) << c.in;
}

TEST(RollbackServices, RestartsWithoutMigrating) {
  Release r;
  r.dir.write("config/server.env", "SERVER_PORT=1\n");
  r.dir.write("config/client.env", "VEXIDOR_CLIENT_HTTP_PORT=2\n");
  // The first run fails at the RudoVO restart, before the main stack is touched.
  r.fake.on("rudovo: up -d vuln-postgres vuln-api", {{.fail = true}});
  StringWriter out;
  Error err = rollbackServicesStep(r.config, r.paths).run(Context::background(), out);
  EXPECT_EQ(err.message(), "restore RudoVO services: run Docker Compose: execute docker: exit status 1");
  // Clearing the rule lets the RudoVO restart pass on the second run, which then fails at the main
  // stack.
  r.fake.on("rudovo: up -d vuln-postgres vuln-api", {});
  r.fake.on("main: up -d", {{.fail = true}});
  err = rollbackServicesStep(r.config, r.paths).run(Context::background(), out);
  EXPECT_EQ(err.message(), "restore Vexidor services: run Docker Compose: execute docker: exit status 1");
  // Only restart commands were recorded, with no migration or import.
  EXPECT_EQ(r.fake.actions(),
            (std::vector<std::string>{"rudovo: up -d vuln-postgres vuln-api", "rudovo: up -d vuln-postgres vuln-api",
                                      "main: up -d"}));
}

TEST(ValidateCompose, BothStacks) {
  Release r;
  // The RudoVO config check fails and prints a message.
  r.fake.on("rudovo: config --quiet", {{"services.vuln-api: bad\n", true}});
  StringWriter out;
  Error err = validateComposeStep(r.config, r.paths).run(Context::background(), out);
  EXPECT_EQ(err.message(), "validate RudoVO Compose stack: run Docker Compose: execute docker: exit status 1");
  // The failing command's output reaches the step's writer.
  EXPECT_EQ(out.str(), "services.vuln-api: bad\n");
  // The main stack is checked first and passes before RudoVO is checked.
  EXPECT_EQ(r.fake.actions(), (std::vector<std::string>{"main: config --quiet", "rudovo: config --quiet"}));
}

}  // namespace
}  // namespace vx::product
