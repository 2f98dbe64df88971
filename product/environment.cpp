/*
 * Brings the server, client and RudoVO env files into a complete state inside one workflow step.
 * The step first requires release.env to exist. It then syncs each file from its template,
 * generates missing secrets, writes the operator's overrides, and records the dump directory.
 * Finally it fills in settings derived from the public host and ports and checks that every port
 * is valid and unique. The override step returns the set of keys it wrote, and
 * synchronizeEnvironment uses that set to avoid overwriting them.
 */
#include "product/environment.h"

#include <sys/stat.h>

#include <map>

#include "steps/files/env_file.h"
#include "steps/files/secrets.h"
#include "steps/files/sync_env.h"
#include "validation/validation.h"

namespace vx::product {

namespace {

// All env writes here pass this owner-only mode.
constexpr mode_t kEnvMode = 0600;

// The address form of a port: IPv6 hosts go in brackets.
std::string hostPort(const std::string& host, const std::string& port) {
  // Any colon is taken to mean an IPv6 literal, e.g. "::1" and port 50051 give "[::1]:50051".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

Result<std::string> requiredEnv(const std::string& path, const std::string& key) {
  auto value = steps::files::envValue(path, key);
  if (!value) return fail(value.error());
  // A key that is absent and a key that is present but empty fail with the same message.
  if (!value->has_value() || (*value)->empty()) {
    return fail(errorf("required environment value {} is empty in {}", key, path));
  }
  return **value;
}

Result<std::set<std::string>> applyEnvironmentOverrides(const std::vector<std::string>& entries,
                                                        const Paths& paths) {
  std::set<std::string> keys;
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    // An entry without '=' would become the key itself with an empty value; Config::validate
    // rejects such entries earlier.
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    std::vector<const std::string*> holders;
    for (const std::string* file : {&paths.serverEnv, &paths.clientEnv, &paths.rudoVOEnv}) {
      auto found = steps::files::envValue(*file, key);
      if (!found) return fail(found.error());
      if (found->has_value()) holders.push_back(file);
    }
    // A key found in none of the files, or in more than one, is refused. Entries are applied in
    // order, so a later entry for the same key wins, and writes made before a failure are kept.
    if (holders.size() != 1) {
      return fail(errorf("environment key {} must occur in exactly one product env file", key));
    }
    if (Error err = steps::files::setEnvValue(*holders.front(), key, value, kEnvMode)) return fail(err);
    keys.insert(key);
  }
  return keys;
}

Error synchronizeEnvironment(const std::set<std::string>& overridden, const Paths& paths) {
  auto host = requiredEnv(paths.serverEnv, "SERVER_PUBLIC_HOST");
  if (!host) return host.error();
  if (host->find_first_of("<>") != std::string::npos || *host == "localhost" || *host == "127.0.0.1") {
    return Error::make(
        "SERVER_PUBLIC_HOST must be set to an address reachable by agents; use --set SERVER_PUBLIC_HOST=...");
  }
  std::map<std::string, std::string> values;
  for (const char* key : {"SERVER_PORT", "AGENT_GRPC_PORT", "AGENT_CERT_PORT"}) {
    auto value = requiredEnv(paths.serverEnv, key);
    if (!value) return value.error();
    values[key] = *value;
  }
  auto vulnPort = requiredEnv(paths.rudoVOEnv, "VULN_API_PORT");
  if (!vulnPort) return vulnPort.error();

  const struct {
    const std::string& file;
    const char* key;
    std::string value;
  } derived[] = {
      {paths.serverEnv, "AGENT_DEPLOYMENT_SERVER_HOST", *host},
      {paths.serverEnv, "AGENT_DEPLOYMENT_CERT_PORT", values["AGENT_CERT_PORT"]},
      {paths.serverEnv, "AGENT_DEPLOYMENT_SERVER_GRPC", hostPort(*host, values["AGENT_GRPC_PORT"])},
      {paths.serverEnv, "SERVER_PUBLIC_URL", "http://" + hostPort(*host, values["SERVER_PORT"])},
      {paths.clientEnv, "API_BASE_URL", "http://" + hostPort(*host, values["SERVER_PORT"])},
      {paths.serverEnv, "VULN_LOCAL_SERVICE_URL", "http://127.0.0.1:" + *vulnPort},
  };
  for (const auto& row : derived) {
    // Only overrides from this run are honoured; on the next run without them the value is derived
    // again.
    if (overridden.contains(row.key)) continue;
    if (Error err = steps::files::setEnvValue(row.file, row.key, row.value, kEnvMode)) return err;
  }
  return {};
}

Error validateEnvironment(const Paths& paths) {
  const struct {
    const std::string& file;
    const char* key;
  } ports[] = {
      {paths.serverEnv, "LOCAL_DB_PUBLISHED_PORT"},
      {paths.serverEnv, "REDIS_PUBLISHED_PORT"},
      {paths.serverEnv, "REPORT_RENDERER_PUBLISHED_PORT"},
      {paths.serverEnv, "SERVER_PORT"},
      {paths.serverEnv, "AGENT_GRPC_PORT"},
      {paths.serverEnv, "AGENT_CERT_PORT"},
      {paths.clientEnv, "VEXIDOR_CLIENT_HTTP_PORT"},
      {paths.rudoVOEnv, "VULN_API_PORT"},
  };
  // Maps each port number to the first key that used it, so the message names the earlier key
  // first, e.g. REDIS_PUBLISHED_PORT before VULN_API_PORT.
  std::map<int, const char*> seen;
  for (const auto& row : ports) {
    auto value = requiredEnv(row.file, row.key);
    if (!value) return value.error();
    auto port = validation::port(*value);
    if (!port) return errorf("{}: {}", row.key, port.error());
    auto [it, fresh] = seen.emplace(*port, row.key);
    if (!fresh) return errorf("port {} is assigned to both {} and {}", *port, it->second, row.key);
  }
  return {};
}

workflow::Step prepareEnvironmentStep(const Config& config, const Paths& paths) {
  return workflow::Step{
      .id = "prepare-environment",
      .title = "Подготовка конфигурации",
      .description = "Дополняем env, сохраняем значения и генерируем отсутствующие секреты.",
      .run =
          [&config, paths](const Context& ctx, Writer& output) -> Error {
            if (Error err = ctx.err()) return err;
            struct stat st {};
            // Checked before anything is written, so a missing release.env leaves the product env
            // files uncreated.
            if (::stat(paths.releaseEnv.c_str(), &st) != 0) {
              return errorf("release.env is unavailable: {}", pathErrorFromErrno("stat", paths.releaseEnv));
            }
            const std::pair<const std::string&, const std::string&> files[] = {
                {paths.serverTpl, paths.serverEnv},
                {paths.clientTpl, paths.clientEnv},
                {paths.rudoVOTpl, paths.rudoVOEnv},
            };
            // Each file is synced from its template before secrets or overrides, so every key the
            // later stages look up already exists.
            for (const auto& [tpl, target] : files) {
              workflow::Step sync = steps::files::syncEnv({.templatePath = tpl, .target = target});
              if (Error err = sync.run(ctx, output)) return err;
            }
            // Secret sizes are byte counts; the tests see them as 64 and 48 hex characters.
            workflow::Step serverSecrets = steps::files::ensureSecrets({
                .path = paths.serverEnv,
                .secrets = {{"JWT_SECRET", 32},
                            {"CREDENTIALS_MASTER_KEY", 32},
                            {"LOCAL_DB_PASSWORD", 24},
                            {"REDIS_PASSWORD", 24},
                            {"REPORT_RENDERER_TOKEN", 32}},
            });
            if (Error err = serverSecrets.run(ctx, output)) return err;
            workflow::Step rudoVOSecrets = steps::files::ensureSecrets({
                .path = paths.rudoVOEnv,
                .secrets = {{"VULN_DB_PASSWORD", 24}, {"VULN_API_KEY", 32}},
            });
            if (Error err = rudoVOSecrets.run(ctx, output)) return err;
            // Overrides come after secret generation, so a --set for a secret key replaces the
            // generated value.
            auto overridden = applyEnvironmentOverrides(config.environmentSets, paths);
            if (!overridden) return overridden.error();
            if (!config.rudoVODumpDir.empty()) {
              if (Error err = steps::files::setEnvValue(paths.rudoVOEnv, "PRIVATE_DUMP_DIR", config.rudoVODumpDir,
                                                        kEnvMode)) {
                return err;
              }
            }
            // Derivation runs after the overrides so it reads the operator's host and ports and
            // skips the keys they set. Port validation runs last, so overridden ports are checked
            // too.
            if (Error err = synchronizeEnvironment(*overridden, paths)) return err;
            if (Error err = validateEnvironment(paths)) return err;
            return output.write("Конфигурация Vexidor подготовлена\n");
          },
  };
}

}  // namespace vx::product
