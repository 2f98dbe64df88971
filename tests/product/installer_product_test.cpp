// vexidor-installer with the Vexidor product, run as a process on a copy of
// the sample delivery, against a fake docker and real HTTP services on
// 127.0.0.1, in a private mount namespace.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/command.h"
#include "tests/testkit/fake_bin.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/private_mounts.h"
#include "tests/testkit/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using testkit::PrivateResult;
using testkit::runPrivate;
using testing::HasSubstr;
using testing::Not;

// VX_BIN_DIR is a string literal joined at compile time with the binary name.
const std::string kInstaller = VX_BIN_DIR "/vexidor-installer";
// Every expected docker call starts with "--host" and this socket; dockerCalls marks other calls
// "unpinned", and run sets DOCKER_HOST elsewhere, so the installer must pass the socket itself.
const std::string kSocket = "unix:///var/run/docker.sock";

// The database scripts, byte for byte.
const std::string kReadiness =
    "\npsql --username \"$POSTGRES_USER\" --dbname \"$POSTGRES_DB\" \\\n"
    "  --no-psqlrc --set=ON_ERROR_STOP=1 --command 'SELECT 1' >/dev/null\n";
// Matched byte for byte in dockerCalls, like the other two scripts; any change in whitespace shows
// the whole script in the diff instead of its placeholder.
const std::string kPasswordSync =
    "\npsql --username \"$POSTGRES_USER\" --dbname \"$POSTGRES_DB\" \\\n"
    "  --set=ON_ERROR_STOP=1 --set=db_role=\"$POSTGRES_USER\" \\\n"
    "  --set=db_password=\"$POSTGRES_PASSWORD\" <<'SQL'\n"
    "ALTER ROLE :\"db_role\" WITH PASSWORD :'db_password';\nSQL\n";
// The Delivery constructor answers this query with "f", so the public schema looks empty to the
// installer.
const std::string kExists =
    "psql --username \"$POSTGRES_USER\" --dbname \"$POSTGRES_DB\" --tuples-only --no-align --command \"SELECT EXISTS "
    "(SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = 'public');\"";

// Sorted by name; the install test expects one pull and one tag per component, in this order.
const std::vector<std::string> kComponents = {"agent-export", "client", "postgres", "redis",
                                              "report-renderer", "rudovo", "server"};

// A missing file yields an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the value of `key` in an env file.
void setValue(const std::string& path, const std::string& key, const std::string& value) {
  // The key must start the text or follow a newline, and "$1" puts that newline back;
  // "A=1\nSERVER_PORT=80" with value 4100 becomes "A=1\nSERVER_PORT=4100". Each matching line is
  // replaced; an absent key leaves the file unchanged.
  std::string text = readText(path);
  std::regex line("(^|\n)" + key + "=[^\n]*");
  writeText(path, std::regex_replace(text, line, "$1" + key + "=" + value));
}

std::string valueOf(const std::string& path, const std::string& key) {
  std::smatch m;
  std::string text = readText(path);
  // Returns the first match's value; "<absent>" never matches the secret pattern, so a missing key
  // fails those checks.
  if (std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return "<absent>";
}

// The sample delivery copied, the fake docker, and the three HTTP services
// whose ports the copy's templates name.
struct Delivery {
  // Members are built in declaration order, so work exists before fakes receives it, and root is
  // set before the copy below.
  Delivery() : fakes(work) {
    // The recursive copy creates root itself.
    fs::copy(VX_SOURCE_DIR "/examples/delivery", root, fs::copy_options::recursive);
    rudoVO.handle("GET", "/api/v1/readiness", testkit::HttpReply::text(200, "ready"));
    api.handle("GET", "/api/v1/liveness", testkit::HttpReply::text(200, "alive"));
    web.handle("GET", "/", testkit::HttpReply::text(200, "<!doctype html>"));
    // Points each template at a local server's port, so the readiness checks reach these servers.
    setValue(root + "/config/server.env.example", "SERVER_PORT", std::to_string(api.port()));
    setValue(root + "/config/client.env.example", "VEXIDOR_CLIENT_HTTP_PORT", std::to_string(web.port()));
    setValue(root + "/config/rudovo.env.example", "VULN_API_PORT", std::to_string(rudoVO.port()));
    // dockerCalls requires each call's recorded env to be empty, while run sets both variables, so
    // the installer must drop them for docker.
    fakes.add("docker").recordEnv({"DOCKER_HOST", "DOCKER_CONTEXT"});
    // These version answers reappear in the install output as "Docker Engine 27.3.1, Docker
    // Compose 2.29.7".
    docker({"info", "--format", "{{.ServerVersion}}"}, "27.3.1\n");
    docker({"version", "--format", "{{.Server.Version}}"}, "27.3.1\n");
    docker({"compose", "version", "--short"}, "2.29.7\n");
    compose({"exec", "-T", "vuln-postgres", "sh", "-ec", kExists}, "f\n");
    // The install test later expects VULN_LOCAL_SERVICE_URL to carry this same port.
    compose({"port", "vuln-api", "8081"}, "0.0.0.0:" + std::to_string(rudoVO.port()) + "\n");
  }

  // A docker answer; rules added earlier win.
  void docker(std::vector<std::string> args, std::string out, int exit = 0) {
    // Rules therefore match only calls pinned to the socket.
    args.insert(args.begin(), {"--host", kSocket});
    fakes.rule({.program = "docker", .args = args, .stdoutText = std::move(out), .exitCode = exit});
  }
  // A Compose answer, whichever stack and prefix.
  void compose(const std::vector<std::string>& action, std::string out, int exit = 0) {
    std::vector<std::string> args{"compose"};
    // Ten "*" entries, one for each argument after "compose" in either 11-element stack prefix
    // that dockerCalls compares.
    args.insert(args.end(), 10, "*");
    args.insert(args.end(), action.begin(), action.end());
    docker(args, std::move(out), exit);
  }

  PrivateResult run(std::vector<std::string> args) {
    // Unlisted docker commands succeed silently.
    fakes.rule({.program = "docker", .args = std::vector<std::string>{}, .prefix = true});
    std::vector<std::string> argv{kInstaller};
    argv.insert(argv.end(), args.begin(), args.end());
    return runPrivate({.argv = argv,
                       .env = {"PATH=" + fakes.pathEnv(), "DOCKER_HOST=tcp://10.9.9.9:2375", "DOCKER_CONTEXT=remote",
                               "LANG=C.UTF-8"},
                       .dir = root,
                       // The host's fixed paths the installer touches, empty and private.
                       .tmpfs = {"/run", "/opt", "/var/lib"},
                       .limit = std::chrono::seconds(120)});
  }

  // The docker calls, with the Compose prefixes and scripts checked and
  // shortened: "main: up -d db", "rudovo: exec -T vuln-postgres sh -ec <readiness>".
  std::vector<std::string> dockerCalls() const {
    // Eleven elements, the same count as rudoVOPrefix and as the compose wildcards.
    const std::vector<std::string> mainPrefix = {
        "compose", "--project-directory", root, "--env-file", root + "/release.env", "--env-file",
        root + "/config/server.env", "--env-file", root + "/config/client.env", "--file",
        root + "/compose/vexidor.yml"};
    const std::vector<std::string> rudoVOPrefix = {
        "compose", "--project-directory", root, "--env-file", root + "/release.env", "--env-file",
        root + "/config/rudovo.env", "--file", root + "/compose/rudovo-private.yml", "--profile", "maintenance"};
    std::vector<std::string> out;
    for (const testkit::FakeCall& call : fakes.calls()) {
      EXPECT_TRUE(call.env.empty()) << call.line();
      std::vector<std::string> args = call.args;
      // Calls without the socket as their first two arguments are kept in full with "unpinned: "
      // in front, so they show up in the comparison.
      if (args.size() < 2 || args[0] != "--host" || args[1] != kSocket) {
        out.push_back("unpinned: " + call.line());
        continue;
      }
      args.erase(args.begin(), args.begin() + 2);
      std::string text = "docker";
      // More than 11 arguments ensures an action follows the prefix.
      if (args.size() > 11 && args[0] == "compose" && args[1] == "--project-directory") {
        std::vector<std::string> prefix(args.begin(), args.begin() + 11);
        if (prefix == mainPrefix) {
          text = "main:";
        } else if (prefix == rudoVOPrefix) {
          text = "rudovo:";
        } else {
          text = "unknown-stack:";
        }
        // Compose must run from the delivery copy.
        EXPECT_EQ(call.cwd, root) << call.line();
        args.erase(args.begin(), args.begin() + 11);
      }
      for (const std::string& arg : args) {
        // For example, a readiness exec becomes "main: exec -T db sh -ec <readiness>".
        text += " " + (arg == kReadiness       ? "<readiness>"
                       : arg == kPasswordSync  ? "<password-sync>"
                       : arg == kExists        ? "<exists-query>"
                                               : arg);
      }
      out.push_back(text);
    }
    return out;
  }

  testkit::TempDir work;
  std::string root = work.join("delivery");
  testkit::FakeBin fakes;
  // Each server answers one route, registered in the constructor.
  testkit::HttpServer rudoVO, api, web;
};

// The second stack is fully prepared and started before the main one; only it gets the exists
// query and the port lookup, and only the main stack ends with a full up that removes orphans.
std::vector<std::string> applyCalls() {
  return {"rudovo: up -d vuln-postgres",
          "rudovo: exec -T vuln-postgres sh -ec <readiness>",
          "rudovo: exec -T vuln-postgres sh -ec <password-sync>",
          "rudovo: exec -T vuln-postgres sh -ec <exists-query>",
          "rudovo: run --rm vuln-migrate",
          "rudovo: up -d vuln-api",
          "rudovo: port vuln-api 8081",
          "main: up -d db",
          "main: exec -T db sh -ec <readiness>",
          "main: exec -T db sh -ec <password-sync>",
          "main: run --rm db-migrate",
          "main: up -d --remove-orphans"};
}

// Printed during apply, the middle line while the exists query is answered "f".
const char* const kApplyOutput =
    "Пароль базы vuln-postgres синхронизирован\n"
    "RudoVO будет инициализирована без первоначального дампа\n"
    "Пароль базы db синхронизирован\n";

// Expected lines come from the test process's own command lookup; a command it cannot find is
// listed as "<missing>".
std::string commandLines() {
  std::string out;
  for (const char* name : {"cp", "install", "ln", "mv", "rm", "systemctl", "systemd-run"}) {
    auto path = command::lookPath(name);
    out += std::string(name) + ": " + (path ? *path : "<missing>") + "\n";
  }
  return out;
}

TEST(ProductInstall, SucceedsAgainstTheFakes) {
  Delivery d;
  // The --set value supplies the public host that the templates lack.
  PrivateResult r = d.run({"--operation", "install", "--dev-skip-updater", "--yes", "--root", d.root, "--set",
                           "SERVER_PUBLIC_HOST=10.0.0.5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A successful install writes nothing to stderr.
  EXPECT_EQ(r.err, "");
  const std::string config = d.root + "/config/";
  EXPECT_EQ(r.out, "[1] Проверка операционной системы\n"
                   "Операционная система Linux поддерживается\n"
                   "[2] Проверка архитектуры\n"
                   "Архитектура amd64 поддерживается\n"
                   "[3] Проверка системных компонентов\n" +
                       commandLines() +
                       "[4] Проверка Docker\n"
                       "Docker Engine 27.3.1, Docker Compose 2.29.7\n"
                       "[5] Подготовка конфигурации\n"
                       "Создан " + config + "server.env\n"
                       "Создан " + config + "client.env\n"
                       "Создан " + config + "rudovo.env\n"
                       "Создано секретов: 5\n"
                       "Создано секретов: 2\n"
                       "Конфигурация Vexidor подготовлена\n"
                       "[6] Проверка Docker Compose\n"
                       "[7] Подготовка Docker-образов\n"
                       "[8] Применение Vexidor\n" +
                       kApplyOutput +
                       "[9] Проверка готовности Vexidor\n"
                       "Все HTTP-сервисы готовы\n"
                       "[10] Установка сервиса обновлений\n"
                       "Updater пропущен по --dev-skip-updater; для production release он обязателен\n");

  // Expected order: version checks, a config check of each stack, a pull and a tag per component,
  // then the apply calls.
  std::vector<std::string> want = {"docker info --format {{.ServerVersion}}",
                                   "docker version --format {{.Server.Version}}", "docker compose version --short",
                                   "main: config --quiet", "rudovo: config --quiet"};
  for (const std::string& name : kComponents) {
    std::string image = "registry.example.invalid/vexidor/" + name;
    std::smatch m;
    std::string manifest = readText(d.root + "/release.json");
    // Takes the digest-pinned ref from the copied manifest, requiring 64 lower-case hex digits;
    // the ASSERT stops the test if a component has none.
    ASSERT_TRUE(std::regex_search(manifest, m, std::regex("\"ref\": \"(" + image + "@sha256:[0-9a-f]{64})\"")));
    want.push_back("docker pull " + m[1].str());
    // Each pulled digest is tagged with the release version.
    want.push_back("docker tag " + m[1].str() + " " + image + ":v1.2.6");
  }
  for (const std::string& call : applyCalls()) want.push_back(call);
  EXPECT_EQ(d.dockerCalls(), want);

  // Secrets: lower-case hexadecimal of the configured lengths, in 0600
  // files only, never in the output.
  const struct {
    std::string file, key;
    size_t length;
  } secrets[] = {{"server.env", "JWT_SECRET", 64},       {"server.env", "CREDENTIALS_MASTER_KEY", 64},
                 {"server.env", "LOCAL_DB_PASSWORD", 48}, {"server.env", "REDIS_PASSWORD", 48},
                 {"server.env", "REPORT_RENDERER_TOKEN", 64}, {"rudovo.env", "VULN_DB_PASSWORD", 48},
                 {"rudovo.env", "VULN_API_KEY", 64}};
  for (const auto& s : secrets) {
    std::string value = valueOf(config + s.file, s.key);
    // A whole-value match: length 48 builds "[0-9a-f]{48}".
    EXPECT_TRUE(std::regex_match(value, std::regex("[0-9a-f]{" + std::to_string(s.length) + "}"))) << s.key;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(value))) << s.key;
  }
  for (const char* file : {"server.env", "client.env", "rudovo.env"}) {
    struct stat st {};
    ASSERT_EQ(::stat((config + file).c_str(), &st), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(valueOf(config + "server.env", "AGENT_DEPLOYMENT_SERVER_HOST"), "10.0.0.5");
  EXPECT_EQ(valueOf(config + "server.env", "AGENT_DEPLOYMENT_SERVER_GRPC"), "10.0.0.5:50051");
  // Joins the --set host with the port written into server.env.example.
  EXPECT_EQ(valueOf(config + "server.env", "SERVER_PUBLIC_URL"), "http://10.0.0.5:" + std::to_string(d.api.port()));
  EXPECT_EQ(valueOf(config + "client.env", "API_BASE_URL"), "http://10.0.0.5:" + std::to_string(d.api.port()));
  EXPECT_EQ(valueOf(config + "server.env", "VULN_LOCAL_SERVICE_URL"),
            "http://127.0.0.1:" + std::to_string(d.rudoVO.port()));
  // The web root must be requested exactly once.
  EXPECT_EQ(d.web.requests().size(), 1u);
}

// Options and prepared files for the operations that need an installed copy.
struct Installed : Delivery {
  // Config files copied from the templates, with the public host set, as an earlier install would
  // leave them; without that host, prepare-environment rejects the run.
  Installed() {
    const std::string config = root + "/config/";
    for (const char* name : {"server.env", "client.env", "rudovo.env"}) {
      fs::copy_file(config + name + ".example", config + name);
    }
    setValue(config + "server.env", "SERVER_PUBLIC_HOST", "10.0.0.5");
  }
};

// Each operation gets a fresh Installed, so the recorded calls and files never mix.
TEST(ProductOperations, ApplyHealthRollback) {
  {
    Installed d;
    PrivateResult r = d.run({"--operation", "apply", "--yes", "--no-tui"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Three "Добавлено параметров: 0" lines, one per env file; the copies still lack the seven
    // secrets, so they are generated again.
    EXPECT_EQ(r.out, std::string("[1] Подготовка конфигурации\n"
                                 "Добавлено параметров: 0\nДобавлено параметров: 0\nДобавлено параметров: 0\n"
                                 "Создано секретов: 5\nСоздано секретов: 2\nКонфигурация Vexidor подготовлена\n"
                                 "[2] Применение Vexidor\n") +
                         kApplyOutput);
    // Apply checks the engine only: no Compose version, config checks or pulls.
    std::vector<std::string> want = {"docker info --format {{.ServerVersion}}"};
    for (const std::string& call : applyCalls()) want.push_back(call);
    EXPECT_EQ(d.dockerCalls(), want);
  }
  {
    Installed d;
    PrivateResult r = d.run({"--operation", "health", "--yes"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "[1] Проверка готовности Vexidor\nВсе HTTP-сервисы готовы\n");
    // A health check with all services ready makes no docker call.
    EXPECT_TRUE(d.dockerCalls().empty());
  }
  {
    Installed d;
    PrivateResult r = d.run({"--operation", "rollback", "--yes"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "[1] Восстановление предыдущей версии\nВсе HTTP-сервисы готовы\n");
    // Rollback brings each stack up again without migrations.
    EXPECT_EQ(d.dockerCalls(), (std::vector<std::string>{"docker info --format {{.ServerVersion}}",
                                                         "rudovo: up -d vuln-postgres vuln-api", "main: up -d"}));
  }
}

TEST(ProductOperations, HealthFailurePrintsDiagnostics) {
  Installed d;
  // The API answers 503, so the health wait never succeeds.
  d.api.handle("GET", "/api/v1/liveness", testkit::HttpReply::text(503, "starting"));
  // Set up before run, so these answers come before the catch-all rule.
  d.compose({"ps", "-a"}, "NAME    STATUS\nx       Up 2 minutes\n");
  d.compose({"logs", "--tail", "100", "vuln-postgres", "vuln-api"}, "vuln-api  | listening\n");
  // The limit ends the wait before its second poll, two seconds in.
  PrivateResult r = d.run({"--operation", "health", "--yes", "--timeout", "1500ms"});
  EXPECT_EQ(r.status, 1);
  // The 1500ms limit is printed as "1.5s".
  const std::string failure = "HTTP endpoints are not ready after 1.5s: Vexidor API (503 Service Unavailable)";
  EXPECT_EQ(r.out, "[1] Проверка готовности Vexidor\n"
                   "Ожидаем: Vexidor API (503 Service Unavailable)\n"
                   "Диагностика RudoVO:\n"
                   "NAME    STATUS\nx       Up 2 minutes\n"
                   "vuln-api  | listening\n"
                   "Диагностика Vexidor:\n"
                   "NAME    STATUS\nx       Up 2 minutes\n"
                   "Ошибка: " + failure + "\n");
  // stderr adds the step name; stdout carries only the message.
  EXPECT_EQ(r.err, "Ошибка: run step \"health\": " + failure + "\n");
  // Diagnostics run "ps -a" and "logs" per stack; each stack has its own list of services to log.
  EXPECT_EQ(d.dockerCalls(),
            (std::vector<std::string>{"docker info --format {{.ServerVersion}}", "rudovo: ps -a",
                                      "rudovo: logs --tail 100 vuln-postgres vuln-api", "main: ps -a",
                                      "main: logs --tail 100 db-migrate vexidor-agent-export vexidor-server"}));
}

TEST(ProductOperations, BadOperatorInputStopsBeforeChanges) {
  const std::string host = "SERVER_PUBLIC_HOST=10.0.0.5";
  const struct {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::string err;  // "%root%" stands for the delivery copy
  } cases[] = {
      {"invalid --set", {"--set", "FOO"}, 2, "Ошибка: invalid --set value: FOO\n"},
      {"key in two files",
       {"--set", host, "--set", "VULN_API_PORT=1"},
       1,
       "Ошибка: run step \"prepare-environment\": environment key VULN_API_PORT must occur in exactly one product "
       "env file\n"},
      {"placeholder host",
       {},
       1,
       "Ошибка: run step \"prepare-environment\": SERVER_PUBLIC_HOST must be set to an address reachable by agents; "
       "use --set SERVER_PUBLIC_HOST=...\n"},
      {"duplicate ports",
       {"--set", host, "--set", "REDIS_PUBLISHED_PORT=5432"},
       1,
       "Ошибка: run step \"prepare-environment\": port 5432 is assigned to both LOCAL_DB_PUBLISHED_PORT and "
       "REDIS_PUBLISHED_PORT\n"},
      {"missing release.env",
       {"--set", host},
       1,
       "Ошибка: run step \"prepare-environment\": release.env is unavailable: stat %root%/release.env: no such "
       "file or directory\n"},
      {"http remote",
       {"--set", host, "--rudovo-source", "remote", "--set", "VULN_REMOTE_URL=http://rudovo.example", "--set",
        "VULN_REMOTE_API_KEY=k"},
       1,
       "Ошибка: run step \"apply-services\": remote RudoVO source requires HTTPS URL and API key\n"},
      {"one dump file",
       {"--set", host, "--rudovo-dump-dir", "%root%/dump"},
       1,
       "Ошибка: run step \"apply-services\": both rudovo.dump and rudovo.dump.sha256 are required in %root%/dump\n"},
  };
  // A plain Delivery: no config files exist and the public host stays unset unless a case passes
  // it.
  for (const auto& c : cases) {
    Delivery d;
    auto expand = [&](std::string s) {
      // Replaces each "%root%", six characters long, with the delivery path.
      for (size_t at; (at = s.find("%root%")) != std::string::npos;) s.replace(at, 6, d.root);
      return s;
    };
    if (c.label == "key in two files") {
      // Appending VULN_API_PORT makes the key occur in both server.env.example and
      // rudovo.env.example.
      std::ofstream(d.root + "/config/server.env.example", std::ios::app) << "VULN_API_PORT=9\n";
    }
    if (c.label == "missing release.env") fs::remove(d.root + "/release.env");
    if (c.label == "one dump file") {
      fs::create_directories(d.root + "/dump");
      writeText(d.root + "/dump/rudovo.dump", "dump");
    }
    // --no-pull keeps image pulls out of every case.
    std::vector<std::string> args{"--operation", "install", "--dev-skip-updater", "--yes", "--no-pull"};
    for (const std::string& a : c.args) args.push_back(expand(a));
    PrivateResult r = d.run(args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, expand(c.err)) << c.label;
    // Status 1 is a failed step, which stdout repeats after the '": ' separator; status 2 rejects
    // the arguments and is checked on stderr only.
    if (c.status == 1) {
      std::string stepErr = expand(c.err).substr(expand(c.err).find("\": ") + 3);
      EXPECT_THAT(r.out, HasSubstr("Ошибка: " + stepErr)) << c.label;
    }
    // Neither database was migrated, nor the product started.
    for (const std::string& call : d.dockerCalls()) {
      // No migration, "run --rm", may run in any case.
      EXPECT_THAT(call, Not(HasSubstr("run --rm"))) << c.label;
      EXPECT_THAT(call, Not(HasSubstr("main: up"))) << c.label;
    }
  }
}

// Splits on newlines; a trailing newline adds no empty line.
std::vector<std::string> planLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "N. Title — Description" lines numbered from 1.
std::vector<std::string> numbered(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    for (const std::string& step : part) out.push_back(std::to_string(out.size() + 1) + ". " + step);
  }
  return out;
}

TEST(ProductPlans, DryRunListsEachOperation) {
  Delivery d;
  const std::vector<std::string> preflight = {
      "Проверка операционной системы — Проверяем, что установщик запущен на Linux.",
      "Проверка архитектуры — Проверяем архитектуру сервера.",
      "Проверка системных компонентов — Проверяем наличие необходимых команд.",
      "Проверка Docker — Проверяем Docker Engine и Docker Compose.",
      "Подготовка конфигурации — Дополняем env, сохраняем значения и генерируем отсутствующие секреты.",
      "Проверка Docker Compose — Проверяем оба Compose-стека после подготовки env.",
  };
  const std::vector<std::string> application = {
      "Подготовка Docker-образов — Загружаем offline-образы или проверенные digest-pinned online-образы.",
      "Применение Vexidor — Подготавливаем RudoVO, применяем миграции и запускаем сервисы.",
      "Проверка готовности Vexidor — Ожидаем RudoVO API, backend и web client.",
  };
  const struct {
    std::vector<std::string> args;
    std::string operation;
    std::vector<std::string> steps;
  } cases[] = {
      {{},
       "install",
       numbered({preflight, application,
                 {"Установка сервиса обновлений — Регистрируем release, постоянную конфигурацию и системный updater."}})},
      {{"--dev-skip-updater"},
       "install",
       numbered({preflight, application,
                 {"Установка сервиса обновлений — Локальный dev-режим без регистрации системного updater."}})},
      {{"--operation", "preflight"}, "preflight", numbered({preflight})},
      {{"--operation", "update"},
       "update",
       numbered({{"Подготовка управляемого release — Копируем ручную поставку в постоянный release и подключаем "
                  "persistent-конфигурацию."},
                 preflight,
                 application,
                 {"Активация release — Переключаем application и updater, применяем конфигурацию сервиса."}})},
      {{"--operation", "apply"},
       "apply",
       numbered({{"Подготовка конфигурации — Дополняем env, сохраняем значения и генерируем отсутствующие секреты.",
                  "Применение Vexidor — Подготавливаем RudoVO, применяем миграции и запускаем сервисы."}})},
      {{"--operation", "health"}, "health", numbered({{application.back()}})},
      {{"--operation", "rollback"},
       "rollback",
       numbered({{"Восстановление предыдущей версии — Повторно применяем Compose предыдущего release и проверяем его "
                  "готовность."}})},
  };
  for (const auto& c : cases) {
    // --dry-run prints the plan; each case adds its own arguments.
    std::vector<std::string> args{"--dry-run", "--root", d.root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PrivateResult r = d.run(args);
    ASSERT_EQ(r.status, 0) << c.operation << r.err;
    // The plan opens with the manifest version and the operation name.
    std::vector<std::string> want{"Vexidor v1.2.6 — операция " + c.operation};
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(planLines(r.out), want) << c.operation;
  }
  // Calls from all seven runs are counted; no dry run may call docker.
  EXPECT_TRUE(d.dockerCalls().empty());
}

}  // namespace
}  // namespace vx
