#include "product/health.h"

#include "product/environment.h"
#include "steps/network/wait_http.h"
#include "validation/validation.h"

namespace vx::product {

// Casting each result away lets every command run even when an earlier one fails. The RudoVO stack
// is dumped before the main stack.
void writeDiagnostics(const Context& ctx, Writer& output, const ComposeStack& main, const ComposeStack& rudoVO) {
  (void)output.write("Диагностика RudoVO:\n");
  (void)rudoVO.run(ctx, output, {"ps", "-a"});
  (void)rudoVO.run(ctx, output, {"logs", "--tail", "100", "vuln-postgres", "vuln-api"});
  (void)output.write("Диагностика Vexidor:\n");
  (void)main.run(ctx, output, {"ps", "-a"});
  (void)main.run(ctx, output, {"logs", "--tail", "100", "db-migrate", "vexidor-agent-export", "vexidor-server"});
}

namespace {

// The port of an env file as a number, so that nothing but a port can reach
// the URL the health check requests.
Result<int> healthPort(const std::string& path, const std::string& key) {
  // A missing or empty value fails inside requiredEnv and is returned unchanged. Only port
  // validation errors get the key as a prefix, for example "SERVER_PORT: port must be a number
  // from 1 to 65535".
  auto value = requiredEnv(path, key);
  if (!value) return fail(value.error());
  auto port = validation::port(*value);
  if (!port) return fail(errorf("{}: {}", key, port.error()));
  return *port;
}

}  // namespace

Error runHealth(const Context& ctx, Writer& output, const Config& config, const Paths& paths) {
  // The ports are checked in the order server, client, RudoVO. The first invalid one ends the run
  // before any HTTP request is sent.
  auto serverPort = healthPort(paths.serverEnv, "SERVER_PORT");
  if (!serverPort) return serverPort.error();
  auto clientPort = healthPort(paths.clientEnv, "VEXIDOR_CLIENT_HTTP_PORT");
  if (!clientPort) return clientPort.error();
  auto vulnPort = healthPort(paths.rudoVOEnv, "VULN_API_PORT");
  if (!vulnPort) return vulnPort.error();
  auto local = [](int port, std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); };
  workflow::Step wait = steps::network::waitHTTP({
      .id = "wait-vexidor-http",
      .endpoints =
          {
              {.name = "RudoVO API", .url = local(*vulnPort, "/api/v1/readiness")},
              {.name = "Vexidor API", .url = local(*serverPort, "/api/v1/liveness")},
              {.name = "Vexidor Web", .url = local(*clientPort, "/")},
          },
      .timeout = config.timeout,
  });
  Error err = wait.run(ctx, output);
  if (err) {
    // The compose stacks are built only on the failure path, so a healthy run executes no compose
    // commands.
    Stacks stacks = newStacks(config.runner, paths);
    writeDiagnostics(ctx, output, stacks.main, stacks.rudoVO);
  }
  return err;
}

workflow::Step healthStep(const Config& config, const Paths& paths) {
  return workflow::Step{
      .id = "health",
      .title = "Проверка готовности Vexidor",
      .description = "Ожидаем RudoVO API, backend и web client.",
      .run =
          [&config, paths](const Context& ctx, Writer& output) -> Error {
            // A cancelled context returns before any env file is read.
            if (Error err = ctx.err()) return err;
            return runHealth(ctx, output, config, paths);
          },
  };
}

}  // namespace vx::product
