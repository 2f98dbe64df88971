/*
 * Tests the health step against three local HTTP test servers, with env files in a temporary
 * directory that point at their ports. A ComposeFake records the diagnostic commands. Services
 * builds this healthy setup, and each test changes one handler, one env file or the timeout before
 * calling check.
 */
#include "product/health.h"

#include <gtest/gtest.h>

#include "product/compose_fake_test.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

using namespace std::chrono_literals;
using testing::ComposeFake;

struct Services {
  // Every endpoint answers 200 by default, so a test makes one service fail by registering a new
  // handler on the same path.
  Services() {
    rudoVO.handle("GET", "/api/v1/readiness", testkit::HttpReply::text(200, "ok"));
    api.handle("GET", "/api/v1/liveness", testkit::HttpReply::text(200, "ok"));
    web.handle("GET", "/", testkit::HttpReply::text(200, "<html></html>"));
    dir.write("config/server.env", "SERVER_PORT=" + std::to_string(api.port()) + "\n");
    dir.write("config/client.env", "VEXIDOR_CLIENT_HTTP_PORT=" + std::to_string(web.port()) + "\n");
    dir.write("config/rudovo.env", "VULN_API_PORT=" + std::to_string(rudoVO.port()) + "\n");
    config.runner = fake.runner;
    // Only an upper bound: ready services answer at the first poll.
    config.timeout = 30s;
  }
  // Each call builds fresh Paths and a fresh StringWriter, so output holds only the latest run's
  // text.
  Error check() {
    StringWriter out;
    Error err = healthStep(config, newPaths(dir.path())).run(Context::background(), out);
    output = out.str();
    return err;
  }

  testkit::HttpServer rudoVO, api, web;
  testkit::TempDir dir;
  ComposeFake fake;
  Config config;
  std::string output;
};

TEST(Health, AllServicesAnswer) {
  Services s;
  ASSERT_FALSE(s.check()) << s.output;
  EXPECT_EQ(s.output, "Все HTTP-сервисы готовы\n");
  // On success no diagnostic compose command is run.
  EXPECT_TRUE(s.fake.actions().empty());
  // A single request to the web server shows that the wait stopped after its first poll.
  EXPECT_EQ(s.web.requests().size(), 1u);
}

// The fake has scripted output for two of the four commands, and the main logs command is marked
// as failing. All four still run, and the failing one's output still appears.
TEST(Health, FailureWritesDiagnostics) {
  Services s;
  s.api.handle("GET", "/api/v1/liveness", testkit::HttpReply::text(503, "starting"));
  s.fake.on("rudovo: ps -a", {{"NAME STATUS\nvuln-api running\n"}});
  s.fake.on("main: logs --tail 100 db-migrate vexidor-agent-export vexidor-server", {{"server | boom\n", true}});
  // Ends before the second poll, two seconds in.
  s.config.timeout = 1500ms;
  Error err = s.check();
  // Only the API stays not ready. RudoVO and Web answered, so the message names just that endpoint
  // along with the 1.5s timeout.
  EXPECT_EQ(err.message(), "HTTP endpoints are not ready after 1.5s: Vexidor API (503 Service Unavailable)");
  EXPECT_EQ(s.output,
            "Ожидаем: Vexidor API (503 Service Unavailable)\n"
            "Диагностика RudoVO:\n"
            "NAME STATUS\nvuln-api running\n"
            "Диагностика Vexidor:\n"
            "server | boom\n");
  EXPECT_EQ(s.fake.actions(),
            (std::vector<std::string>{"rudovo: ps -a", "rudovo: logs --tail 100 vuln-postgres vuln-api", "main: ps -a",
                                      "main: logs --tail 100 db-migrate vexidor-agent-export vexidor-server"}));
}

TEST(Health, PortsMustBePorts) {
  Services s;
  s.dir.write("config/server.env", "SERVER_PORT=1@other.example\n");
  EXPECT_EQ(s.check().message(), "SERVER_PORT: port must be a number from 1 to 65535");
  // The server port is made valid again so that the check reaches the empty client value, which
  // requiredEnv rejects with the file path.
  s.dir.write("config/client.env", "VEXIDOR_CLIENT_HTTP_PORT=\n");
  s.dir.write("config/server.env", "SERVER_PORT=1\n");
  EXPECT_EQ(s.check().message(),
            "required environment value VEXIDOR_CLIENT_HTTP_PORT is empty in " + s.dir.join("config/client.env"));
  // Both failures happen before the wait starts, so the API never receives a request.
  EXPECT_TRUE(s.api.requests().empty());
}

}  // namespace
}  // namespace vx::product
