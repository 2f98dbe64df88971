/*
 * Puts a prepared release into service through Docker Compose stacks built from the configured
 * runner. Each step checks the context first, then issues Compose commands in a fixed order and
 * wraps any failure with the stage that failed. Database work runs shell scripts inside the
 * containers with `exec -T`, and waitUntil polls readiness before passwords are set. RudoVO is
 * kept, left empty, imported from a local dump or pulled remotely before migration. Port checks
 * parse `docker compose port` answers with publishedPort and recreate a service once on mismatch.
 */
#include "product/services.h"

#include <sys/stat.h>

#include "core/text.h"
#include "product/environment.h"
#include "product/health.h"

namespace vx::product {

// ON_ERROR_STOP turns an SQL error into a failing exit status, which is what the readiness probe
// tests.
const std::string_view kReadinessScript = R"(
psql --username "$POSTGRES_USER" --dbname "$POSTGRES_DB" \
  --no-psqlrc --set=ON_ERROR_STOP=1 --command 'SELECT 1' >/dev/null
)";

// The quoted heredoc keeps the shell from expanding the SQL body, so psql itself substitutes the
// role as a quoted identifier and the password as a quoted literal.
const std::string_view kPasswordSyncScript = R"(
psql --username "$POSTGRES_USER" --dbname "$POSTGRES_DB" \
  --set=ON_ERROR_STOP=1 --set=db_role="$POSTGRES_USER" \
  --set=db_password="$POSTGRES_PASSWORD" <<'SQL'
ALTER ROLE :"db_role" WITH PASSWORD :'db_password';
SQL
)";

// Any table in the public schema counts as initialised; tuples-only, unaligned output makes the
// answer a bare boolean, compared after trimming against "t".
const std::string_view kRudoVOExistsQuery =
    R"(psql --username "$POSTGRES_USER" --dbname "$POSTGRES_DB" --tuples-only --no-align --command "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = 'public');")";

namespace {

constexpr auto kProbeInterval = std::chrono::seconds(2);

std::vector<std::string> execScript(const std::string& service, std::string_view script) {
  // -T stops Compose from allocating a terminal, and `sh -ec` fails on the script's first failing
  // command; the script is one argument, so its variables expand inside the container.
  return {"exec", "-T", service, "sh", "-ec", std::string(script)};
}

}  // namespace

Error waitUntil(const Context& ctx, std::chrono::nanoseconds timeout, const std::function<Error()>& probe) {
  auto [deadline, cancel] = withTimeout(ctx, timeout);
  // The first probe runs at once; the next is due one interval later.
  Clock::time_point next = Clock::now() + kProbeInterval;
  Error last;
  for (;;) {
    last = probe();
    if (!last) {
      cancel();
      return {};
    }
    // Like a ticker: a tick missed while the probe ran fires at once.
    Clock::time_point now = Clock::now();
    // When the tick is already due there is no sleep, only a deadline check: a probe that ends at
    // five seconds with the tick due at two is followed at once by another probe, and the tick
    // moves to six.
    Error waitErr = now < next ? deadline.sleep(next - now) : deadline.err();
    while (next <= Clock::now()) next += kProbeInterval;
    if (waitErr) break;
  }
  cancel();
  // The caller's own cancellation or expiry is reported as is; only the local timeout yields the
  // message with the last probe error.
  if (Error err = ctx.err()) return err;
  return errorf("timeout after {}: {}", formatDuration(timeout), last);
}

Error syncDatabasePassword(const Context& ctx, Writer& output, const std::string& service,
                           std::chrono::nanoseconds timeout, const ComposeStack& stack) {
  // The service is started first because both the probe and the script run inside its container.
  if (Error err = stack.run(ctx, output, {"up", "-d", service})) return err;
  // Script output goes to the discard writer, so psql text from repeated failed probes does not
  // reach the user.
  DiscardWriter discard;
  Error waited = waitUntil(ctx, timeout, [&] { return stack.run(ctx, discard, execScript(service, kReadinessScript)); });
  if (waited) return errorf("database service {} is not ready: {}", service, waited);
  if (Error err = stack.run(ctx, discard, execScript(service, kPasswordSyncScript))) return err;
  return output.write(fmt::format("Пароль базы {} синхронизирован\n", service));
}

bool regularFile(const std::string& path) {
  struct stat st {};
  // Any stat failure, including a missing path, counts as not a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> rudoVODumpDirectory(const Paths& paths) {
  auto dir = requiredEnv(paths.rudoVOEnv, "PRIVATE_DUMP_DIR");
  if (!dir) return fail(dir.error());
  // An absolute value is used unchanged; otherwise it is joined to the release root, so
  // data/rudovo becomes <root>/data/rudovo.
  if (dir->starts_with('/')) return *dir;
  return joinPath(paths.root, *dir);
}

namespace {

Result<std::string> validateFileSource(const Paths& paths) {
  auto dir = rudoVODumpDirectory(paths);
  if (!dir) return fail(dir.error());
  // Both the dump and its checksum must be regular files, and the error names the resolved
  // directory.
  if (!regularFile(joinPath(*dir, "rudovo.dump")) || !regularFile(joinPath(*dir, "rudovo.dump.sha256"))) {
    return fail(errorf("rudovo.dump and rudovo.dump.sha256 are required in {}", *dir));
  }
  return std::string("file");
}

Result<std::string> validateRemoteSource(const Paths& paths) {
  auto url = requiredEnv(paths.rudoVOEnv, "VULN_REMOTE_URL");
  if (!url) return fail(url.error());
  auto key = requiredEnv(paths.rudoVOEnv, "VULN_REMOTE_API_KEY");
  // The URL is checked before the key, and only the key error is wrapped.
  if (!key) return fail(errorf("remote RudoVO source requires VULN_REMOTE_API_KEY: {}", key.error()));
  if (!url->starts_with("https://")) return fail(Error::make("remote RudoVO source requires HTTPS URL and API key"));
  return std::string("remote");
}

}  // namespace

Result<std::string> selectRudoVOSource(const Config& config, const Paths& paths) {
  // An explicit source is returned or validated; any other value falls through to detection from
  // the files present.
  if (config.rudoVOSource == "empty") return std::string("empty");
  if (config.rudoVOSource == "file") return validateFileSource(paths);
  if (config.rudoVOSource == "remote") return validateRemoteSource(paths);
  auto dir = rudoVODumpDirectory(paths);
  if (!dir) return fail(dir.error());
  bool dump = regularFile(joinPath(*dir, "rudovo.dump"));
  bool checksum = regularFile(joinPath(*dir, "rudovo.dump.sha256"));
  // Neither file means an empty start and both mean an import; exactly one is an error rather than
  // a guess.
  if (!dump && !checksum) return std::string("empty");
  if (dump && checksum) return std::string("file");
  return fail(errorf("both rudovo.dump and rudovo.dump.sha256 are required in {}", *dir));
}

std::string publishedPort(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return {};
  // Host and port split the way Go's net.SplitHostPort does.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return {};
  size_t hostStart = 0, hostEnd = colon;
  // A bracketed host must close right before the last colon, so [::]:18081 passes and [::]18081
  // fails.
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return {};
    hostStart = 1;
    hostEnd = close;
  } else if (s.substr(0, colon).find(':') != std::string_view::npos) {
    return {};
  }
  std::string_view host = s.substr(hostStart, hostEnd - hostStart);
  // Stray brackets also reject the answer, as in [a:b]:x]; the port is not checked to be numeric
  // and may be empty.
  if (host.find_first_of("[]") != std::string_view::npos) return {};
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return {};
  return std::string(port);
}

Error ensureComposePort(const Context& ctx, Writer& output, const std::string& service,
                        const std::string& containerPort, const ComposeStack& stack, const std::string& expected) {
  auto first = stack.output(ctx, {"port", service, containerPort});
  // A failed first query is treated like a wrong port and leads to recreation, while a failed
  // second query is returned.
  if (first && publishedPort(*first) == expected) return {};
  if (Error err = output.write(fmt::format("Публикация порта {} не активна, пересоздаём {}\n", expected, service))) {
    return err;
  }
  // --force-recreate replaces the container even when Compose sees no change, so the port mapping
  // is applied again.
  if (Error err = stack.run(ctx, output, {"up", "-d", "--force-recreate", service})) return err;
  auto second = stack.output(ctx, {"port", service, containerPort});
  if (!second) return second.error();
  if (publishedPort(*second) == expected) return {};
  return errorf("expected host port {}, Docker Compose reports {}", expected, quote(trimSpace(*second)));
}

Error initializeRudoVO(const Context& ctx, Writer& output, const Config& config, const Paths& paths,
                       const ComposeStack& stack) {
  auto exists = stack.output(ctx, execScript("vuln-postgres", kRudoVOExistsQuery));
  if (!exists) return errorf("check RudoVO initialization: {}", exists.error());
  if (trimSpace(*exists) == "t") {
    if (Error err = output.write("Существующая RudoVO сохранена\n")) return err;
  } else {
    // Source selection runs only for a new database, so missing or partial dump files never block
    // an existing one.
    auto source = selectRudoVOSource(config, paths);
    if (!source) return source.error();
    if (*source == "empty") {
      if (Error err = output.write("RudoVO будет инициализирована без первоначального дампа\n")) return err;
    } else if (*source == "remote") {
      if (Error err = stack.run(ctx, output, {"run", "--rm", "vuln-pull"})) {
        return errorf("download RudoVO dump: {}", err);
      }
    } else if (Error err = stack.run(ctx, output, {"run", "--rm", "vuln-import"})) {
      return errorf("import RudoVO dump: {}", err);
    }
  }
  if (Error err = stack.run(ctx, output, {"run", "--rm", "vuln-migrate"})) return errorf("migrate RudoVO: {}", err);
  if (Error err = stack.run(ctx, output, {"up", "-d", "vuln-api"})) return errorf("start RudoVO API: {}", err);
  auto port = requiredEnv(paths.rudoVOEnv, "VULN_API_PORT");
  if (!port) return port.error();
  // Container port 8081 is fixed; the host port must equal VULN_API_PORT from the RudoVO env file.
  if (Error err = ensureComposePort(ctx, output, "vuln-api", "8081", stack, *port)) {
    return errorf("publish RudoVO API port: {}", err);
  }
  return {};
}

workflow::Step validateComposeStep(const Config& config, const Paths& paths) {
  // These stacks are built once, from the runner the configuration holds when the step is created,
  // and copied into the closure.
  Stacks stacks = newStacks(config.runner, paths);
  return workflow::Step{
      .id = "validate-compose",
      .title = "Проверка Docker Compose",
      .description = "Проверяем оба Compose-стека после подготовки env.",
      .run =
          [stacks](const Context& ctx, Writer& output) -> Error {
            if (Error err = ctx.err()) return err;
            // The main stack is validated first, so a RudoVO error means the main stack passed.
            if (Error err = stacks.main.run(ctx, output, {"config", "--quiet"})) {
              return errorf("validate main Compose stack: {}", err);
            }
            if (Error err = stacks.rudoVO.run(ctx, output, {"config", "--quiet"})) {
              return errorf("validate RudoVO Compose stack: {}", err);
            }
            return {};
          },
  };
}

workflow::Step applyServicesStep(const Config& config, const Paths& paths) {
  return workflow::Step{
      .id = "apply-services",
      .title = "Применение Vexidor",
      .description = "Подготавливаем RudoVO, применяем миграции и запускаем сервисы.",
      .run =
          [&config, paths](const Context& ctx, Writer& output) -> Error {
            if (Error err = ctx.err()) return err;
            // Here the stacks are built when the step runs, from the runner the configuration
            // holds at that moment.
            Stacks stacks = newStacks(config.runner, paths);
            if (Error err = syncDatabasePassword(ctx, output, "vuln-postgres", config.timeout, stacks.rudoVO)) {
              return errorf("synchronize RudoVO password: {}", err);
            }
            if (Error err = initializeRudoVO(ctx, output, config, paths, stacks.rudoVO)) return err;
            if (Error err = syncDatabasePassword(ctx, output, "db", config.timeout, stacks.main)) {
              return errorf("synchronize Vexidor database password: {}", err);
            }
            // Migration runs to completion before any service of the main stack is started.
            if (Error err = stacks.main.run(ctx, output, {"run", "--rm", "db-migrate"})) {
              return errorf("migrate Vexidor database: {}", err);
            }
            // --remove-orphans also removes containers of services the current Compose file no
            // longer defines.
            if (Error err = stacks.main.run(ctx, output, {"up", "-d", "--remove-orphans"})) {
              return errorf("start Vexidor services: {}", err);
            }
            return {};
          },
  };
}

workflow::Step rollbackServicesStep(const Config& config, const Paths& paths) {
  return workflow::Step{
      .id = "rollback-services",
      .title = "Восстановление предыдущей версии",
      .description = "Повторно применяем Compose предыдущего release и проверяем его готовность.",
      .run =
          [&config, paths](const Context& ctx, Writer& output) -> Error {
            if (Error err = ctx.err()) return err;
            Stacks stacks = newStacks(config.runner, paths);
            // Only the two RudoVO services are restarted; no migration or import runs, so both
            // databases stay as they are.
            if (Error err = stacks.rudoVO.run(ctx, output, {"up", "-d", "vuln-postgres", "vuln-api"})) {
              return errorf("restore RudoVO services: {}", err);
            }
            if (Error err = stacks.main.run(ctx, output, {"up", "-d"})) {
              return errorf("restore Vexidor services: {}", err);
            }
            return runHealth(ctx, output, config, paths);
          },
  };
}

}  // namespace vx::product
