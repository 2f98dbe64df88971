/*
 * Tests for the prepare-environment step run against a temporary release tree. The tree holds
 * release.env and three env templates, and each test reads the resulting env files back. They
 * cover first and repeated runs, public host handling, operator overrides, input errors, the dump
 * directory, and env files reached through symlinks. Expected messages that contain "%s" have it
 * replaced with the server env path of that case's release.
 */
#include "product/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "steps/files/env_file.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

namespace fs = std::filesystem;

// The public host is the placeholder "<public-host>", which the step refuses, so prepare()
// defaults to a SERVER_PUBLIC_HOST override. REDIS_PASSWORD is empty here, so it counts among the
// five generated server secrets.
const std::string kServerTpl =
    "# server\nSERVER_PUBLIC_HOST=<public-host>\nSERVER_PORT=3002\nAGENT_GRPC_PORT=50051\nAGENT_CERT_PORT=4000\n"
    "LOCAL_DB_PUBLISHED_PORT=5432\nREDIS_PUBLISHED_PORT=6379\nREPORT_RENDERER_PUBLISHED_PORT=8090\n"
    "JWT_SECRET=change-me\nCREDENTIALS_MASTER_KEY=change-me\nLOCAL_DB_PASSWORD=change-me\nREDIS_PASSWORD=\n"
    "REPORT_RENDERER_TOKEN=change-me\n";
const std::string kClientTpl = "VEXIDOR_CLIENT_HTTP_PORT=8080\nAPI_BASE_URL=\n";
const std::string kRudoVOTpl =
    "VULN_API_PORT=8081\nVULN_DB_PASSWORD=change-me\nVULN_API_KEY=change-me\nPRIVATE_DUMP_DIR=data/rudovo\n";

struct Release {
  Release() {
    dir.write("release.env", "VEXIDOR_VERSION=v1.2.6\n");
    dir.write("config/server.env.example", kServerTpl);
    dir.write("config/client.env.example", kClientTpl);
    dir.write("config/rudovo.env.example", kRudoVOTpl);
    paths = newPaths(dir.path());
    config.root = dir.path();
  }
  // Each call replaces the whole override list and runs the step with a background context,
  // capturing its output.
  Error prepare(std::vector<std::string> sets = {"SERVER_PUBLIC_HOST=10.0.0.5"}) {
    config.environmentSets = std::move(sets);
    StringWriter out;
    Error err = prepareEnvironmentStep(config, paths).run(Context::background(), out);
    output = out.str();
    return err;
  }
  std::string value(const std::string& file, const std::string& key) {
    auto v = steps::files::envValue(file, key);
    // "<absent>" stands for both a missing key and a failed read.
    return v && v->has_value() ? **v : "<absent>";
  }

  testkit::TempDir dir;
  Paths paths;
  Config config;
  std::string output;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits, including the setuid, setgid and sticky bits, and drops the file
  // type.
  return st.st_mode & 07777;
}

TEST(PrepareEnvironment, FirstRunCreatesFilesAndSecrets) {
  Release r;
  Error err = r.prepare();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.output, "Создан " + r.paths.serverEnv + "\nСоздан " + r.paths.clientEnv + "\nСоздан " +
                          r.paths.rudoVOEnv +
                          "\nСоздано секретов: 5\nСоздано секретов: 2\nКонфигурация Vexidor подготовлена\n");
  // 32 random bytes show up as 64 hex characters and 24 bytes as 48.
  const std::regex hex32("[0-9a-f]{64}"), hex24("[0-9a-f]{48}");
  for (auto [file, key, bytes] : {std::tuple{r.paths.serverEnv, "JWT_SECRET", 32},
                                  {r.paths.serverEnv, "CREDENTIALS_MASTER_KEY", 32},
                                  {r.paths.serverEnv, "LOCAL_DB_PASSWORD", 24},
                                  {r.paths.serverEnv, "REDIS_PASSWORD", 24},
                                  {r.paths.serverEnv, "REPORT_RENDERER_TOKEN", 32},
                                  {r.paths.rudoVOEnv, "VULN_DB_PASSWORD", 24},
                                  {r.paths.rudoVOEnv, "VULN_API_KEY", 32}}) {
    std::string v = r.value(file, key);
    EXPECT_TRUE(std::regex_match(v, bytes == 32 ? hex32 : hex24)) << key << "=" << v;
    // No generated secret may appear in the step output.
    EXPECT_EQ(r.output.find(v), std::string::npos) << key << " was printed";
  }
  for (const std::string& file : {r.paths.serverEnv, r.paths.clientEnv, r.paths.rudoVOEnv}) {
    EXPECT_EQ(modeOf(file), 0600u) << file;
  }
  EXPECT_EQ(r.value(r.paths.serverEnv, "AGENT_DEPLOYMENT_SERVER_HOST"), "10.0.0.5");
  EXPECT_EQ(r.value(r.paths.serverEnv, "AGENT_DEPLOYMENT_CERT_PORT"), "4000");
  EXPECT_EQ(r.value(r.paths.serverEnv, "AGENT_DEPLOYMENT_SERVER_GRPC"), "10.0.0.5:50051");
  EXPECT_EQ(r.value(r.paths.serverEnv, "SERVER_PUBLIC_URL"), "http://10.0.0.5:3002");
  EXPECT_EQ(r.value(r.paths.clientEnv, "API_BASE_URL"), "http://10.0.0.5:3002");
  EXPECT_EQ(r.value(r.paths.serverEnv, "VULN_LOCAL_SERVICE_URL"), "http://127.0.0.1:8081");

  // A second run keeps every secret and adds nothing.
  std::string jwt = r.value(r.paths.serverEnv, "JWT_SECRET");
  ASSERT_FALSE(r.prepare());
  // On the second run the sync stages report nothing added and the secret stages report nothing
  // created. SERVER_PUBLIC_HOST keeps its value because prepare() passes the same override again.
  EXPECT_EQ(r.output,
            "Добавлено параметров: 0\nДобавлено параметров: 0\nДобавлено параметров: 0\nСоздано секретов: 0\n"
            "Создано секретов: 0\nКонфигурация Vexidor подготовлена\n");
  EXPECT_EQ(r.value(r.paths.serverEnv, "JWT_SECRET"), jwt);
  EXPECT_EQ(r.value(r.paths.serverEnv, "SERVER_PUBLIC_HOST"), "10.0.0.5");
}

TEST(PrepareEnvironment, MissingReleaseEnvStopsAtOnce) {
  Release r;
  fs::remove(r.dir.join("release.env"));
  EXPECT_EQ(r.prepare().message(),
            "release.env is unavailable: stat " + r.paths.releaseEnv + ": no such file or directory");
  // The missing release.env stops the step before any env file is created.
  EXPECT_FALSE(fs::exists(r.paths.serverEnv));
}

TEST(PrepareEnvironment, PublicHost) {
  const std::string refused =
      "SERVER_PUBLIC_HOST must be set to an address reachable by agents; use --set SERVER_PUBLIC_HOST=...";
  const struct {
    std::vector<std::string> sets;
    std::string wantErr;
    std::string wantGRPC, wantURL;
  } cases[] = {
      {{}, refused, "", ""},
      {{"SERVER_PUBLIC_HOST=localhost"}, refused, "", ""},
      {{"SERVER_PUBLIC_HOST=127.0.0.1"}, refused, "", ""},
      {{"SERVER_PUBLIC_HOST=host>"}, refused, "", ""},
      {{"SERVER_PUBLIC_HOST="}, "required environment value SERVER_PUBLIC_HOST is empty in %s", "", ""},
      {{"SERVER_PUBLIC_HOST=::1"}, "", "[::1]:50051", "http://[::1]:3002"},
      {{"SERVER_PUBLIC_HOST=vexidor.example"}, "", "vexidor.example:50051", "http://vexidor.example:3002"},
      {{"SERVER_PUBLIC_HOST=fd00::5", "SERVER_PORT=8080", "AGENT_GRPC_PORT=9090", "VEXIDOR_CLIENT_HTTP_PORT=8000"},
       "",
       "[fd00::5]:9090",
       "http://[fd00::5]:8080"},
  };
  for (const auto& c : cases) {
    Release r;
    Error err = r.prepare(c.sets);
    std::string label = c.sets.empty() ? "(none)" : c.sets.front();
    if (!c.wantErr.empty()) {
      std::string want = c.wantErr;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, r.paths.serverEnv);
      EXPECT_EQ(err.message(), want) << label;
      continue;
    }
    ASSERT_FALSE(err) << label << ": " << err.message();
    EXPECT_EQ(r.value(r.paths.serverEnv, "AGENT_DEPLOYMENT_SERVER_GRPC"), c.wantGRPC);
    EXPECT_EQ(r.value(r.paths.serverEnv, "SERVER_PUBLIC_URL"), c.wantURL);
    EXPECT_EQ(r.value(r.paths.clientEnv, "API_BASE_URL"), c.wantURL);
  }
}

TEST(PrepareEnvironment, OverriddenDerivedKeyIsKept) {
  Release r;
  ASSERT_FALSE(r.prepare({"SERVER_PUBLIC_HOST=10.0.0.5", "API_BASE_URL=https://vexidor.example"}));
  EXPECT_EQ(r.value(r.paths.clientEnv, "API_BASE_URL"), "https://vexidor.example");
  EXPECT_EQ(r.value(r.paths.serverEnv, "SERVER_PUBLIC_URL"), "http://10.0.0.5:3002");
  // Without the override the next run derives it again.
  ASSERT_FALSE(r.prepare());
  EXPECT_EQ(r.value(r.paths.clientEnv, "API_BASE_URL"), "http://10.0.0.5:3002");
}

TEST(PrepareEnvironment, OperatorInputErrors) {
  const struct {
    std::vector<std::string> sets;
    std::string extraRudoVO;  // appended to the rudovo template
    std::string want;         // %s: the env file named
  } cases[] = {
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "NOWHERE=1"}, "",
       "environment key NOWHERE must occur in exactly one product env file"},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "VULN_API_PORT=1"}, "", ""},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "SERVER_PORT=1"}, "SERVER_PORT=2\n",
       "environment key SERVER_PORT must occur in exactly one product env file"},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "VULN_API_PORT=6379"}, "",
       "port 6379 is assigned to both REDIS_PUBLISHED_PORT and VULN_API_PORT"},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "AGENT_CERT_PORT="}, "",
       "required environment value AGENT_CERT_PORT is empty in %s"},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "LOCAL_DB_PUBLISHED_PORT=70000"}, "",
       "LOCAL_DB_PUBLISHED_PORT: port must be a number from 1 to 65535"},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "VEXIDOR_CLIENT_HTTP_PORT=web"}, "",
       "VEXIDOR_CLIENT_HTTP_PORT: port must be a number from 1 to 65535"},
      {{"SERVER_PUBLIC_HOST=10.0.0.5", "SERVER_PORT=8080\nX=1"}, "",
       "env value for SERVER_PORT contains a line break"},
  };
  for (const auto& c : cases) {
    Release r;
    // Rewriting the RudoVO template before prepare() lets a case add extra keys to it.
    r.dir.write("config/rudovo.env.example", kRudoVOTpl + c.extraRudoVO);
    std::string want = c.want;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, r.paths.serverEnv);
    EXPECT_EQ(r.prepare(c.sets).message(), want) << c.sets.back();
  }
}

TEST(PrepareEnvironment, DumpDirectoryIsRecorded) {
  Release r;
  // The dump directory is recorded as given; the step does not check that it exists.
  r.config.rudoVODumpDir = "/srv/dump";
  ASSERT_FALSE(r.prepare());
  EXPECT_EQ(r.value(r.paths.rudoVOEnv, "PRIVATE_DUMP_DIR"), "/srv/dump");
}

TEST(PrepareEnvironment, ManagedReleaseLinks) {
  Release r;
  ASSERT_FALSE(r.prepare());
  // Move the prepared files out, as a managed release keeps them, and link them back.
  testkit::TempDir persistent;
  for (const char* name : {"server.env", "client.env", "rudovo.env"}) {
    fs::rename(r.dir.join(std::string("config/") + name), persistent.join(name));
    fs::create_symlink(persistent.join(name), r.dir.join(std::string("config/") + name));
  }
  std::string serverBefore = testkit::readFile(persistent.join("server.env"));
  // This run writes the server and client files but not the RudoVO file. The assertions expect the
  // written files to end up as regular files in the release and the untouched one to stay a
  // symlink, with the persistent server copy unchanged.
  ASSERT_FALSE(r.prepare({"SERVER_PUBLIC_HOST=10.0.0.6"}));
  EXPECT_EQ(testkit::readFile(persistent.join("server.env")), serverBefore);
  EXPECT_FALSE(fs::is_symlink(r.paths.serverEnv));
  EXPECT_FALSE(fs::is_symlink(r.paths.clientEnv));
  EXPECT_TRUE(fs::is_symlink(r.paths.rudoVOEnv));
  EXPECT_EQ(r.value(r.paths.serverEnv, "SERVER_PUBLIC_HOST"), "10.0.0.6");
  EXPECT_EQ(r.value(r.paths.clientEnv, "API_BASE_URL"), "http://10.0.0.6:3002");
}

}  // namespace
}  // namespace vx::product
