// The bootstrap configuration read from the release's own files: the update
// service's configuration and the release layout.
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "core/fs.h"
#include "core/json.h"
#include "protocol/documents_json.h"
#include "steps/updater/bootstrap.h"
#include "validation/paths.h"

namespace vx::steps::updater {

namespace {

// The byte limit (1 MiB) for each JSON file read here; a file of exactly this size passes the size
// checks and one byte more fails.
constexpr int64_t maxJSONSize = 1048576;

// The keys of the update service's configuration that registration needs;
// the service itself validates the whole file.
struct UpdaterConfigFile {
  std::string socketPath;
  std::string installRoot;
  std::string configDir;
  std::string publicKeyPath;
  struct AssetEntry {
    std::string source;
    std::string target;
    std::string mode;
  };
  std::vector<AssetEntry> assets;
};

// stat runs first so that directories, special files, empty files and oversized files all fail
// with the same message before any read; a missing path gives the stat error instead. The limited
// read applies the same bound and error, which also covers a file that grows after stat.
Result<json::Value> readBootstrapJSON(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathErrorFromErrno("stat", path));
  const Error invalid = errorf("{} must be a non-empty regular file no larger than {} bytes", path, maxJSONSize);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > maxJSONSize) return fail(invalid);
  Result<std::string> data = readFileLimited(path, maxJSONSize, invalid);
  if (!data) return fail(data.error());
  return json::parse(*data);
}

// Lists of objects are walked by hand so that unknown keys stay ignored.
Error decodeAssets(const json::Value* value, std::vector<UpdaterConfigFile::AssetEntry>& out) {
  // An absent or null assets key leaves out unchanged. Any other non-array value fails with a
  // message shaped like a JSON decoder's, naming the value's kind.
  if (!value || value->is_null()) return {};
  if (!value->is_array()) {
    return errorf("json: cannot unmarshal {} into field \"self_update.assets\" of type array",
                  json::kindName(*value));
  }
  const json::Array& items = value->as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    UpdaterConfigFile::AssetEntry entry;
    // The label "self_update.assets.<i>" prefixes this element's errors, so a bad second element
    // is reported under self_update.assets.1.
    json::ObjectReader reader(items[i], fmt::format("self_update.assets.{}", i));
    reader.string("source", entry.source).string("target", entry.target).string("mode", entry.mode);
    // The first bad element stops the walk; elements already appended are dropped because the
    // caller discards the result on error.
    if (Error err = reader.error()) return err;
    out.push_back(std::move(entry));
  }
  return {};
}

// Reads the four top-level keys, then only assets inside self_update; keys such as product_id and
// post_command are not read here.
Result<UpdaterConfigFile> loadUpdaterConfig(const std::string& path) {
  Result<json::Value> doc = readBootstrapJSON(path);
  if (!doc) return fail(doc.error());
  UpdaterConfigFile file;
  const json::Value* selfUpdate = nullptr;
  json::ObjectReader reader(*doc);
  reader.string("socket_path", file.socketPath)
      .string("install_root", file.installRoot)
      .string("config_dir", file.configDir)
      .string("public_key_path", file.publicKeyPath)
      .raw("self_update", selfUpdate);
  if (Error err = reader.error()) return fail(err);
  // A missing or null self_update means no self-update assets, not an error.
  if (selfUpdate && !selfUpdate->is_null()) {
    const json::Value* assets = nullptr;
    json::ObjectReader nested(*selfUpdate, "self_update");
    nested.raw("assets", assets);
    if (Error err = nested.error()) return fail(err);
    if (Error err = decodeAssets(assets, file.assets)) return fail(err);
  }
  return file;
}

Result<protocol::ReleaseLayout> loadLayout(const std::string& path) {
  Result<json::Value> doc = readBootstrapJSON(path);
  if (!doc) return fail(doc.error());
  // Ignoring unknown keys lets layout entries carry fields such as name and template that the
  // bootstrap does not use.
  return protocol::decodeReleaseLayout(*doc, protocol::UnknownKeys::ignore);
}

// Octal permission digits from 1 to 0777.
std::optional<mode_t> parseMode(const std::string& text) {
  // Eleven octal digits are at most 8^11-1, about 8.6e9, so the loop cannot overflow uint64 before
  // the range check. Trace: "0755" goes 0, 7, 61, 493, which is 0755; "755" gives the same, "1000"
  // gives 512, above 0777, and "0" is below 1, so both are rejected.
  if (text.empty() || text.size() > 11) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  if (value < 1 || value > 0777) return std::nullopt;
  return static_cast<mode_t>(value);
}

}  // namespace

// Loads the updater file, then the layout, and prefixes each load error with its source. It checks
// the layout contract, copies the caller's fields and takes the install root, configuration root
// and socket from the updater file. Assets are added in order: self-update assets, then the public
// key, then additionalAssets. The whole result then goes through validateConfig, whose errors are
// returned without a prefix.
Result<BootstrapConfig> loadBootstrapConfig(const BootstrapFilesConfig& files) {
  Result<UpdaterConfigFile> updater = loadUpdaterConfig(files.updaterConfigPath);
  if (!updater) return fail(errorf("load updater config: {}", updater.error()));
  Result<protocol::ReleaseLayout> layout = loadLayout(files.releaseLayoutPath);
  if (!layout) return fail(errorf("load release layout: {}", layout.error()));
  // schema_version must be exactly 1 and layout_version positive; 2 with 1, or 1 with 0, are
  // rejected.
  if (layout->schemaVersion != 1 || layout->layoutVersion <= 0) {
    return fail(Error::make("release layout contract is invalid"));
  }

  BootstrapConfig config{
      .runner = files.runner,
      .releaseRoot = files.releaseRoot,
      .releaseVersion = files.releaseVersion,
      .installRoot = updater->installRoot,
      .configRoot = updater->configDir,
      .excludedFiles = files.excludedFiles,
      .releaseAssets = files.releaseAssets,
      .serviceName = files.serviceName,
      .socketPath = updater->socketPath,
      .readinessTimeout = files.readinessTimeout,
      .readinessInterval = files.readinessInterval,
  };
  for (const protocol::ConfigurationLayout& entry : layout->configuration) {
    // The layout's target becomes the release path and its persistent name becomes persistentName.
    // They are not checked here: validateConfig reports them as configuration[i].
    config.configuration.push_back({.releasePath = entry.target, .persistentName = entry.persistent});
  }
  for (size_t j = 0; j < updater->assets.size(); ++j) {
    const UpdaterConfigFile::AssetEntry& entry = updater->assets[j];
    // The source must be a relative path that stays inside the release, and it is checked even
    // when an override will replace it.
    if (!safeRelativePath(entry.source)) return fail(errorf("self_update.assets[{}].source is invalid", j));
    std::optional<mode_t> mode = parseMode(entry.mode);
    if (!mode) return fail(errorf("self_update.assets[{}].mode is invalid", j));
    auto override = files.sourceOverrides.find(entry.source);
    // The override wins only when present and non-empty; otherwise the cleaned join is used, e.g.
    // root /r and source bin/svc give /r/bin/svc.
    std::string source = override != files.sourceOverrides.end() && !override->second.empty()
                             ? override->second
                             : validation::cleanPath(files.releaseRoot + "/" + entry.source);
    // The target is taken as written; validateConfig requires it to be absolute and unique among
    // all assets.
    config.assets.push_back({.source = std::move(source), .target = entry.target, .mode = *mode});
  }
  if (!files.publicKeyReleasePath.empty()) {
    if (!safeRelativePath(files.publicKeyReleasePath)) return fail(Error::make("public key release path is invalid"));
    // The public key is installed with mode 0644 at the updater file's public_key_path.
    config.assets.push_back({.source = validation::cleanPath(files.releaseRoot + "/" + files.publicKeyReleasePath),
                             .target = updater->publicKeyPath,
                             .mode = 0644});
  }
  // Additional assets come last, so a target they duplicate is reported at their later index.
  config.assets.insert(config.assets.end(), files.additionalAssets.begin(), files.additionalAssets.end());
  if (Error err = validateConfig(config)) return fail(err);
  return config;
}

}  // namespace vx::steps::updater
