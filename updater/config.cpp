/*
 * Loads kelvane's configuration in three steps. loadConfig takes the path from KELVANE_CONFIG or
 * the default. readConfigBytes reads the file up to a size cap. decodeConfig maps strict JSON into
 * a ConfigFile. validate then checks every field and copies them into a Config. Each step returns
 * the first error it meets, with prefixes such as "open updater config" or "decode updater
 * config", and nothing later runs after an error. substituteVersion fills the versioned names
 * afterwards.
 */
#include "updater/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "updater/paths.h"
#include "protocol/documents.h"
#include "protocol/documents_json.h"
#include "validation/validation.h"

namespace vx::updater {
namespace {

Result<std::string> readConfigBytes(const std::string& path) {
  // Any open failure, including a missing file, becomes an "open updater config" error built from
  // errno and the path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errorf("open updater config: {}", pathErrorFromErrno("open", path)));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      return fail(errorf("decode updater config: {}", pathErrorFromErrno("read", path)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The size is checked after each chunk. Reading stops as soon as the limit is passed, at most
    // 16384 bytes past it.
    if (data.size() > maxConfigFileSize) {
      return fail(Error::make("decode updater config: updater config exceeds " +
                              std::to_string(maxConfigFileSize) + " bytes"));
    }
  }
  return data;
}

// Decodes the installer object. The arg lists are assigned only when their key is present, so
// validate can tell a missing list from an empty one.
void decodeInstaller(json::ObjectReader& r, InstallerConfig& out) {
  bool present = false;
  r.string("path", out.path).integer("protocol_version", out.protocolVersion);
  const auto list = [&](std::string_view key, ArgList& target) {
    std::vector<std::string> values;
    // Reset for each key; otherwise a key present earlier would make an absent one look present.
    present = false;
    r.stringList(key, values, &present);
    if (present) target = std::move(values);
  };
  list("update_args", out.updateArgs);
  list("preflight_args", out.preflightArgs);
  list("apply_args", out.applyArgs);
  list("health_args", out.healthArgs);
  list("rollback_args", out.rollbackArgs);
}

void decodeSelfUpdate(json::ObjectReader& r, SelfUpdateConfig& out) {
  const json::Value* assets = nullptr;
  r.raw("assets", assets);
  // A missing or null "assets" leaves the list empty. A non-array gets an error in JSON unmarshal
  // style naming the field path.
  if (assets && !assets->is_null()) {
    if (!assets->is_array()) {
      const std::string path = r.path().empty() ? "assets" : r.path() + ".assets";
      r.setError(Error::make(fmt::format("json: cannot unmarshal {} into field {} of type []object",
                                         json::kindName(*assets), quote(path))));
      return;
    }
    size_t i = 0;
    for (const json::Value& item : assets->get_array()) {
      // Each entry gets its own reader with a dotted path such as "self_update.assets.0", so
      // errors name the entry.
      const std::string path = (r.path().empty() ? "" : r.path() + ".") + "assets." + std::to_string(i++);
      json::ObjectReader entry(item, path);
      SelfUpdateAsset asset;
      entry.string("source", asset.source).string("target", asset.target).string("mode", asset.mode);
      // The first bad entry stops decoding of assets and is reported through the outer reader.
      if (Error err = entry.finish()) {
        r.setError(err);
        return;
      }
      out.assets.push_back(std::move(asset));
    }
  }
  r.stringList("post_command", out.postCommand);
  // `versioned` is set only when the key holds an object; otherwise it stays empty and validate
  // skips its checks.
  r.object("versioned", [&](json::ObjectReader& v) {
    VersionedUpdater versioned;
    v.string("source", versioned.source)
        .string("releases_dir", versioned.releasesDir)
        .string("current_link", versioned.currentLink)
        .string("mode", versioned.mode);
    out.versioned = std::move(versioned);
  });
}

Error checkAbsolute(std::string_view value, std::string_view name) {
  if (isCleanAbsolutePath(value)) return {};
  return errorf("{} must be a clean absolute Linux path below root", name);
}

Error checkRelativeFile(std::string_view value, std::string_view name) {
  if (isSafeRelativeFile(value)) return {};
  return errorf("{} must be a safe relative file path", name);
}

Error checkVersionedName(std::string_view value, std::string_view ending) {
  size_t count = 0;
  // Counts every "{version}". The next search starts one character later, so each occurrence is
  // counted once.
  for (size_t pos = value.find("{version}"); pos != std::string_view::npos; pos = value.find("{version}", pos + 1)) {
    ++count;
  }
  // "bundle-{version}.tar" passes for ".tar". "{version}{version}.tar" has count 2, and
  // "a/{version}.tar" has a slash, so both are refused.
  const bool ok = count == 1 && !value.empty() && value.find('/') == std::string_view::npos && value != "." &&
                  value != ".." && value.ends_with(ending);
  if (ok) return {};
  // "{{" is a format escape, so the message shows a literal "{version}".
  return errorf("must be a filename containing one {{version}} placeholder and ending with {}", ending);
}

Result<std::chrono::nanoseconds> parsePositiveDuration(std::string_view value, std::string_view name) {
  // An absent value takes the default. A zero or negative duration is refused, and so is
  // unparsable text.
  if (value.empty()) return defaultTimeout;
  Result<std::chrono::nanoseconds> d = parseDuration(value);
  if (!d || d->count() <= 0) return fail(errorf("{} must be a positive duration", name));
  return *d;
}

bool isHTTPSURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return false;
  std::string scheme(url->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https" && url->has_authority() && !url->encoded_host().empty() && !url->has_userinfo();
}

// Octal permission digits within `max`, as a base-8 unsigned 32-bit number.
std::optional<uint32_t> parseMode(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  // Accumulates in 64 bits and stops as soon as the value exceeds 32 bits, so long inputs cannot
  // overflow. For example, "755" gives 7·64 + 5·8 + 5 = 493, which is 0755.
  uint64_t value = 0;
  for (char c : text) {
    // Empty text or any digit outside 0–7, such as "8", gives nullopt.
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    if (value > 0xffffffffu) return std::nullopt;
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// An empty command list is allowed. A non-empty one needs a non-empty first element, its program.
bool validListHead(const std::vector<std::string>& list) { return list.empty() || !list.front().empty(); }

}  // namespace

Result<ConfigFile> decodeConfig(std::string_view data) {
  ConfigFile file;
  // Kept as pairs during decoding and merged into the map afterwards.
  std::vector<std::pair<std::string, std::string>> environment;
  // Decoding must fully succeed before any of the file's values are used.
  Error err = protocol::decodeStrictJSON(data, "updater config", [&](const json::Value& value) {
    json::ObjectReader r(value);
    r.string("product_id", file.productID)
        .string("release_channel", file.releaseChannel)
        .string("socket_path", file.socketPath)
        .string("state_dir", file.stateDir)
        .string("install_root", file.installRoot)
        .string("config_dir", file.configDir)
        .string("public_key_path", file.publicKeyPath)
        .string("latest_url", file.latestURL)
        .string("offline_bundle_name", file.offlineBundleName)
        .string("deploy_archive_name", file.deployArchiveName)
        .integer("max_bundle_size", file.maxBundleSize)
        .string("download_timeout", file.downloadTimeout)
        .string("operation_timeout", file.operationTimeout)
        .string("operation_lock_path", file.operationLockPath)
        .string("manual_update_command", file.manualUpdateCommand)
        .object("security_preflight",
                [&](json::ObjectReader& s) {
                  s.string("service_name", file.securityPreflight.serviceName)
                      .stringList("backend_socket_check", file.securityPreflight.backendSocketCheck);
                })
        .stringMap("managed_environment", environment)
        .object("installer", [&](json::ObjectReader& i) { decodeInstaller(i, file.installer); })
        .object("self_update", [&](json::ObjectReader& s) { decodeSelfUpdate(s, file.selfUpdate); });
    // finish reports the first error from any field or nested object.
    return r.finish();
  });
  if (err) return fail(err);
  // A repeated key keeps its last value.
  for (auto& [name, value] : environment) file.managedEnvironment[name] = std::move(value);
  return file;
}

Result<Config> validate(const ConfigFile& file) {
  Config cfg;
  if (!protocol::isProductName(file.productID)) return fail(Error::make("product_id is invalid"));
  // An empty channel takes the default, and the default must also pass the name check.
  cfg.releaseChannel = file.releaseChannel.empty() ? std::string(defaultReleaseChannel) : file.releaseChannel;
  if (!protocol::isProductName(cfg.releaseChannel)) return fail(Error::make("release_channel is invalid"));

  const std::pair<std::string_view, const std::string*> directories[] = {
      {"socket_path", &file.socketPath},   {"state_dir", &file.stateDir},
      {"install_root", &file.installRoot}, {"config_dir", &file.configDir},
      {"public_key_path", &file.publicKeyPath},
  };
  // Each of these must be a clean absolute path; the first one that fails is reported by its key.
  for (const auto& [name, value] : directories) {
    if (Error err = checkAbsolute(*value, name)) return fail(err);
  }
  // The lock path is optional here. Protocol 2 makes it required below.
  if (!file.operationLockPath.empty()) {
    if (Error err = checkAbsolute(file.operationLockPath, "operation_lock_path")) return fail(err);
  }
  if (!isHTTPSURL(file.latestURL)) return fail(Error::make("latest_url must be an absolute HTTPS URL"));
  if (Error err = checkVersionedName(file.offlineBundleName, ".tar")) {
    return fail(errorf("offline_bundle_name: {}", err));
  }
  if (Error err = checkVersionedName(file.deployArchiveName, ".zip")) {
    return fail(errorf("deploy_archive_name: {}", err));
  }
  // Zero means unset and takes the default. Negative values are refused.
  cfg.maxBundleSize = file.maxBundleSize == 0 ? defaultMaxBundleSize : file.maxBundleSize;
  if (cfg.maxBundleSize < 0) return fail(Error::make("max_bundle_size must be positive"));

  Result<std::chrono::nanoseconds> downloadTimeout = parsePositiveDuration(file.downloadTimeout, "download_timeout");
  if (!downloadTimeout) return fail(downloadTimeout.error());
  Result<std::chrono::nanoseconds> operationTimeout =
      parsePositiveDuration(file.operationTimeout, "operation_timeout");
  if (!operationTimeout) return fail(operationTimeout.error());

  const InstallerConfig& installer = file.installer;
  if (Error err = checkRelativeFile(installer.path, "installer.path")) return fail(err);
  // Versions outside 1..maxInstallerProtocolVersion are refused.
  if (installer.protocolVersion < 1 || installer.protocolVersion > maxInstallerProtocolVersion) {
    return fail(errorf("installer.protocol_version must be between 1 and {}", maxInstallerProtocolVersion));
  }
  // Protocol 1 needs apply_args to be present, though an empty list is allowed.
  if (installer.protocolVersion == 1 && !installer.applyArgs) {
    return fail(Error::make("installer.apply_args is required"));
  }
  // Protocol 2 needs update_args, a lock path and a preflight service name.
  if (installer.protocolVersion == 2) {
    if (!installer.updateArgs) return fail(Error::make("installer.update_args is required for protocol 2"));
    if (file.operationLockPath.empty()) return fail(Error::make("operation_lock_path is required for protocol 2"));
    if (file.securityPreflight.serviceName.empty()) {
      return fail(Error::make("security_preflight.service_name is required for protocol 2"));
    }
  }
  if (!validListHead(file.securityPreflight.backendSocketCheck)) {
    return fail(Error::make("security_preflight.backend_socket_check is invalid"));
  }
  for (const auto& [name, value] : file.managedEnvironment) {
    if (validation::environmentName(name)) return fail(Error::make("managed_environment contains invalid key"));
  }

  const SelfUpdateConfig& self = file.selfUpdate;
  // Messages name entries with brackets, e.g. "self_update.assets[2].mode", unlike the dotted
  // paths used while decoding.
  for (size_t i = 0; i < self.assets.size(); ++i) {
    const SelfUpdateAsset& asset = self.assets[i];
    if (Error err = checkRelativeFile(asset.source, fmt::format("self_update.assets[{}].source", i))) return fail(err);
    if (Error err = checkAbsolute(asset.target, fmt::format("self_update.assets[{}].target", i))) return fail(err);
    // Asset modes may be anything from 0 to 0777, including zero.
    if (!parseMode(asset.mode, 0777)) return fail(errorf("self_update.assets[{}].mode is invalid", i));
  }
  if (!validListHead(self.postCommand)) return fail(Error::make("self_update.post_command is invalid"));
  if (self.versioned) {
    const VersionedUpdater& v = *self.versioned;
    if (Error err = checkRelativeFile(v.source, "self_update.versioned.source")) return fail(err);
    if (Error err = checkAbsolute(v.releasesDir, "self_update.versioned.releases_dir")) return fail(err);
    if (Error err = checkAbsolute(v.currentLink, "self_update.versioned.current_link")) return fail(err);
    const std::optional<uint32_t> mode = parseMode(v.mode, 0777);
    // Unlike asset modes, a versioned mode of 0 is refused.
    if (!mode || *mode == 0) return fail(Error::make("self_update.versioned.mode is invalid"));
  }

  // Fields are copied only after every check has passed, so a partly valid Config is never
  // returned.
  cfg.productID = file.productID;
  cfg.socketPath = file.socketPath;
  cfg.stateDir = file.stateDir;
  cfg.installRoot = file.installRoot;
  cfg.configDir = file.configDir;
  cfg.publicKeyPath = file.publicKeyPath;
  cfg.latestURL = file.latestURL;
  cfg.offlineBundleName = file.offlineBundleName;
  cfg.deployArchiveName = file.deployArchiveName;
  cfg.downloadTimeout = *downloadTimeout;
  cfg.operationTimeout = *operationTimeout;
  cfg.operationLockPath = file.operationLockPath;
  cfg.manualCommand = file.manualUpdateCommand;
  cfg.securityPreflight = file.securityPreflight;
  cfg.managedEnvironment = file.managedEnvironment;
  cfg.installer = file.installer;
  cfg.selfUpdate = file.selfUpdate;
  return cfg;
}

Result<Config> loadConfig() {
  const char* env = std::getenv("KELVANE_CONFIG");
  // An empty KELVANE_CONFIG counts as unset and falls back to the default path.
  const std::string path = env && *env ? env : std::string(defaultConfigPath);
  // A relative path is refused before any file is opened.
  if (!path.starts_with('/')) return fail(Error::make("KELVANE_CONFIG must be an absolute path"));
  Result<std::string> data = readConfigBytes(path);
  if (!data) return fail(data.error());
  Result<ConfigFile> file = decodeConfig(*data);
  if (!file) return fail(file.error());
  return validate(*file);
}

std::string substituteVersion(std::string_view name, std::string_view version) {
  std::string out(name);
  // Only the first "{version}" (9 characters) is replaced. For example, "x-{version}.tar" with
  // "v1.3.0" gives "x-v1.3.0.tar". Validation allows exactly one placeholder.
  if (const size_t pos = out.find("{version}"); pos != std::string::npos) out.replace(pos, 9, version);
  return out;
}

}  // namespace vx::updater
