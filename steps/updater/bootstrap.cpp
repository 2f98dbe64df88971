/*
 * Builds the workflow step that installs an updater release and its service. A validated config
 * drives a fixed sequence. The release root is copied into releases/<version> under the install
 * root, and configuration files are moved to the config root and linked back. Assets are
 * installed, the current link is swapped to the release, the service is reloaded, enabled and
 * restarted, and waitForStatus is awaited on the socket path. Every filesystem change is an
 * external command through the config's runner, while existence checks call stat and realpath in
 * this process. bootstrapFromFiles loads its config only when the step runs.
 */
#include "steps/updater/bootstrap.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "steps/system/privileged_runner.h"
#include "validation/paths.h"

namespace vx::steps::updater {

namespace {

const std::regex& releaseVersionPattern() {
  // The first character must be a letter or digit and no slash may appear, so ".", ".." or "-x"
  // can never become the release directory name.
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._+-]*$");
  return pattern;
}

const std::regex& serviceNamePattern() {
  // A leading '-' is rejected, so the name cannot be read as an option by systemctl; '@' and '.'
  // are accepted after the first character.
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9_.@-]*$");
  return pattern;
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Only permission bits are accepted. Zero and any setuid, setgid, sticky or file-type bit fail, so
// 0644 passes and 04755 does not.
bool validMode(mode_t mode) { return mode != 0 && (mode & ~mode_t{0777}) == 0; }

// Four octal digits, as install -m takes them; for example, mode 493 becomes "0755".
std::string octalMode(mode_t mode) { return fmt::format("{:04o}", mode); }

std::string join(const std::string& base, const std::string& name) {
  return validation::cleanPath(base + "/" + name);
}

// Examples: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentDir(const std::string& path) {
  const std::string clean = validation::cleanPath(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// A relative path is joined to the current working directory and cleaned. Symbolic links are not
// resolved here.
Result<std::string> absolutePath(const std::string& path) {
  if (absolute(path)) return validation::cleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(errnoError(errno));
  return validation::cleanPath(std::string(buf) + "/" + path);
}

// True when `path` lies inside `root` (or is `root` itself when allowed).
bool pathWithin(const std::string& root, const std::string& path, bool orEqual) {
  // The comparison is textual on cleaned paths. Adding "/" to the prefix keeps "/opt/abc" from
  // counting as inside "/opt/ab".
  if (path == root) return orEqual;
  // Appending "/" to "/" would give "//", so the root case is handled separately: it contains
  // every absolute path.
  if (root == "/") return absolute(path);
  return path.starts_with(root + "/");
}

// A regular file (links followed), or the examination's error.
Error regularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathErrorFromErrno("stat", path);
  if (!S_ISREG(st.st_mode)) return Error::make("not a regular file");
  return {};
}

Error run(const Context& ctx, command::Runner& runner, Writer& output, std::string name,
          std::vector<std::string> args) {
  return runner.run(ctx, output, command::Spec{.name = std::move(name), .args = std::move(args)});
}

// Names of the release root's entries that belong to the install root
// below it, and so are not part of the release.
std::set<std::string> managedSourceEntries(const std::string& releaseRoot, const std::string& installRoot) {
  Result<std::string> install = absolutePath(installRoot);
  // If the install root cannot be resolved or lies outside the release root, nothing is skipped.
  // When the two are equal, the three names this code creates in the install root are skipped.
  if (!install || !pathWithin(releaseRoot, *install, true)) return {};
  if (*install == releaseRoot) return {"current", "current.new", "releases"};
  // The root and its slash are stripped, and the first component of the rest names the entry. For
  // example, release root /srv/app with install root /srv/app/var/u leaves "var/u", and "var" is
  // skipped.
  std::string rest = install->substr(releaseRoot == "/" ? 1 : releaseRoot.size() + 1);
  return {rest.substr(0, rest.find('/'))};
}

Result<std::vector<std::string>> listEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(pathErrorFromErrno("open", dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Copies the release root without the install root inside it into a fresh
// temporary directory, which the caller removes.
Result<std::string> stageReleaseSource(const Context& ctx, command::Runner& runner, const std::string& releaseRoot,
                                       const std::string& installRoot) {
  Result<std::vector<std::string>> entries = listEntries(releaseRoot);
  if (!entries) return fail(entries.error());
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR falls back to /tmp. mkdtemp rewrites the trailing XXXXXX in place, so pattern
  // then holds the created directory's name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaline-release-XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail(pathErrorFromErrno("mkdtemp", pattern));
  const std::string staging = pattern;
  const std::set<std::string> skip = managedSourceEntries(releaseRoot, installRoot);
  DiscardWriter discard;
  for (const std::string& name : *entries) {
    if (skip.contains(name)) continue;
    // Each entry is copied with cp -a through the runner. On any failure the partial staging tree
    // is removed in-process before the error returns.
    if (Error err = run(ctx, runner, discard, "cp", {"-a", "--", join(releaseRoot, name), join(staging, name)})) {
      removeTree(staging);
      return fail(err);
    }
  }
  return staging;
}

// Whether `dir` is where current under the install root leads.
Result<bool> isActiveRelease(const std::string& installRoot, const std::string& dir) {
  const std::string current = join(installRoot, "current");
  char active[PATH_MAX];
  // realpath resolves the whole link chain, so both sides are compared as the real directories
  // they name. A missing current link means no release is active.
  if (!::realpath(current.c_str(), active)) {
    if (errno == ENOENT) return false;
    return fail(pathErrorFromErrno("lstat", current));
  }
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) return fail(pathErrorFromErrno("lstat", dir));
  return validation::cleanPath(active) == validation::cleanPath(resolved);
}

Error copyRelease(const Context& ctx, command::Runner& runner, Writer& output, const std::string& source,
                  const std::string& managed) {
  // Copying source/. brings its contents, dotfiles included, into managed. A failed copy is
  // removed with rm -rf so a later run finds no half-filled release; that removal's own error and
  // output are dropped.
  if (Error err = run(ctx, runner, output, "cp", {"-a", source + "/.", managed})) {
    DiscardWriter discard;
    (void)run(ctx, runner, discard, "rm", {"-rf", "--", managed});
    return errorf("copy managed release: {}", err);
  }
  return {};
}

Error prepareRelease(const Context& ctx, const BootstrapConfig& config, Writer& output, const std::string& managed) {
  command::Runner& runner = *config.runner;
  Result<std::string> releaseRoot = absolutePath(config.releaseRoot);
  if (!releaseRoot) return errorf("resolve release root: {}", releaseRoot.error());
  Result<std::string> managedDir = absolutePath(managed);
  if (!managedDir) return errorf("resolve managed release: {}", managedDir.error());

  // source becomes the staged copy only when the managed directory lies strictly below the release
  // root; otherwise the release root is copied directly.
  std::string source = *releaseRoot;
  std::string staging;
  // Because the guard holds staging by reference, it removes whatever directory staging names at
  // any return from here on, success or error.
  struct Cleanup {
    std::string& dir;
    ~Cleanup() {
      if (!dir.empty()) removeTree(dir);
    }
  } cleanup{staging};
  // Copying a directory into itself would never end: the install root
  // below the release root is left out of a staged copy first.
  if (pathWithin(*releaseRoot, *managedDir, false)) {
    Result<std::string> staged = stageReleaseSource(ctx, runner, *releaseRoot, config.installRoot);
    if (!staged) return errorf("stage managed release source: {}", staged.error());
    staging = *staged;
    source = staging;
  }

  // This single install -d creates the releases directory, the config root and the socket's
  // parent. It must come before the copy, which needs releases to exist.
  if (Error err = run(ctx, runner, output, "install",
                      {"-d", "-m", "0755", join(config.installRoot, "releases"), config.configRoot,
                       parentDir(config.socketPath)})) {
    return errorf("create updater directories: {}", err);
  }

  // A managed directory equal to the release root is never copied. An existing one is kept only if
  // current already points to it; otherwise it is removed and copied afresh.
  if (*releaseRoot != *managedDir) {
    struct stat st {};
    // errno is read in the branches right after this stat, before any other call can change it.
    if (::stat(managedDir->c_str(), &st) == 0) {
      Result<bool> active = isActiveRelease(config.installRoot, *managedDir);
      if (!active) return errorf("inspect active release: {}", active.error());
      if (!*active) {
        // Left by an interrupted copy or an older attempt: never trusted.
        if (Error err = run(ctx, runner, output, "rm", {"-rf", "--", *managedDir})) {
          return errorf("remove incomplete managed release: {}", err);
        }
        if (Error err = copyRelease(ctx, runner, output, source, *managedDir)) return err;
      }
    } else if (errno == ENOENT) {
      if (Error err = copyRelease(ctx, runner, output, source, *managedDir)) return err;
    } else {
      return errorf("inspect managed release: {}", pathErrorFromErrno("stat", *managedDir));
    }
  }

  // Exclusions and release assets are applied on every run, including to an active release that
  // was not recopied. With rm -f, an excluded file that is already gone is not an error.
  for (const std::string& entry : config.excludedFiles) {
    if (Error err = run(ctx, runner, output, "rm", {"-f", "--", join(*managedDir, entry)})) {
      return errorf("remove excluded release file {}: {}", entry, err);
    }
  }
  for (const ReleaseAsset& asset : config.releaseAssets) {
    if (Error err = run(ctx, runner, output, "install",
                        {"-D", "-m", octalMode(asset.mode), asset.source, join(*managedDir, asset.releasePath)})) {
      return errorf("install managed release asset {}: {}", asset.releasePath, err);
    }
  }
  return {};
}

Error prepareConfiguration(const Context& ctx, const BootstrapConfig& config, Writer& output,
                           const std::string& managed) {
  command::Runner& runner = *config.runner;
  // On the first run the release's copy is installed into the config root with mode 0600. On every
  // run the release file is then replaced by a symbolic link to that persistent file, so later
  // releases use the settings already kept there.
  for (const ConfigurationFile& file : config.configuration) {
    const std::string releaseFile = join(managed, file.releasePath);
    const std::string persistent = join(config.configRoot, file.persistentName);
    struct stat st {};
    if (::stat(persistent.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return errorf("inspect persistent configuration {}: {}", file.persistentName,
                      pathErrorFromErrno("stat", persistent));
      }
      // The operator's settings are kept from the first release on.
      if (Error err = run(ctx, runner, output, "install", {"-m", "0600", releaseFile, persistent})) {
        return errorf("persist configuration {}: {}", file.persistentName, err);
      }
    }
    // The old file must be gone first, because ln -s without -f fails when the link name already
    // exists.
    if (Error err = run(ctx, runner, output, "rm", {"-f", "--", releaseFile})) {
      return errorf("replace release configuration {}: {}", file.releasePath, err);
    }
    if (Error err = run(ctx, runner, output, "ln", {"-s", persistent, releaseFile})) {
      return errorf("link release configuration {}: {}", file.releasePath, err);
    }
  }
  return {};
}

Error installAssets(const Context& ctx, const BootstrapConfig& config, Writer& output) {
  for (const Asset& asset : config.assets) {
    if (Error err = run(ctx, *config.runner, output, "install",
                        {"-D", "-m", octalMode(asset.mode), asset.source, asset.target})) {
      return errorf("install updater asset {}: {}", asset.target, err);
    }
  }
  return {};
}

Error activateRelease(const Context& ctx, const BootstrapConfig& config, Writer& output, const std::string& managed) {
  command::Runner& runner = *config.runner;
  // The new link is built as current.new and renamed over current by mv -T, so current is replaced
  // in one step and is never absent. With -n, ln replaces an existing current.new link rather than
  // following it into a directory.
  const std::string next = join(config.installRoot, "current.new");
  const std::string current = join(config.installRoot, "current");
  if (Error err = run(ctx, runner, output, "ln", {"-sfn", managed, next})) {
    return errorf("prepare current release link: {}", err);
  }
  if (Error err = run(ctx, runner, output, "mv", {"-Tf", next, current})) {
    return errorf("activate current release link: {}", err);
  }
  // daemon-reload runs before enable and restart, so both act on the unit files as they are now on
  // disk.
  if (Error err = run(ctx, runner, output, "systemctl", {"daemon-reload"})) return errorf("reload systemd: {}", err);
  if (Error err = run(ctx, runner, output, "systemctl", {"enable", config.serviceName})) {
    return errorf("enable updater service: {}", err);
  }
  if (Error err = run(ctx, runner, output, "systemctl", {"restart", config.serviceName})) {
    return errorf("restart updater service: {}", err);
  }
  return {};
}

// Both public builders share this id, title and description, so the step looks the same whether
// its config is given directly or loaded from files.
workflow::Step registrationStep() {
  return workflow::Step{
      .id = "bootstrap-kelvane",
      .title = "Установка сервиса обновлений",
      .description = "Регистрируем release, постоянную конфигурацию и системный updater.",
  };
}

// Cancellation is checked once here, and later phases pass ctx to each command. Validation runs
// first, so releaseVersion is a single name and managed is <installRoot>/releases/<version>, for
// example /opt/u/releases/1.2.0.
Error runBootstrap(const Context& ctx, Writer& output, const BootstrapConfig& config) {
  if (Error err = ctx.err()) return err;
  if (Error err = validateConfig(config)) return err;
  const std::string managed = join(join(config.installRoot, "releases"), config.releaseVersion);
  if (Error err = prepareRelease(ctx, config, output, managed)) return err;
  if (Error err = prepareConfiguration(ctx, config, output, managed)) return err;
  if (Error err = installAssets(ctx, config, output)) return err;
  if (Error err = activateRelease(ctx, config, output, managed)) return err;
  // The order matters. Configuration links are made inside the copied release, and current is
  // switched only after the release, configuration and assets are all in place.
  return waitForStatus(ctx, config.socketPath, config.readinessTimeout, config.readinessInterval);
}

}  // namespace

bool safeRelativePath(const std::string& path) {
  // The cleaned form is what gets checked, so a path is rejected when it is ".", ".." or begins
  // with "../".
  if (path.empty() || path.front() == '/') return false;
  const std::string clean = validation::cleanPath(path);
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

bool safeFilename(const std::string& name) {
  // Accepts exactly one path component: it must not be empty, ".", ".." or contain a slash.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Error validateConfig(const BootstrapConfig& config) {
  // Roots are only checked for a leading slash here; whether they exist is found out when the step
  // runs.
  const std::pair<const char*, const std::string*> roots[] = {{"release_root", &config.releaseRoot},
                                                              {"install_root", &config.installRoot},
                                                              {"config_root", &config.configRoot},
                                                              {"socket_path", &config.socketPath}};
  for (const auto& [name, value] : roots) {
    if (!absolute(*value)) return errorf("{} must be an absolute path", name);
  }
  if (!std::regex_match(config.releaseVersion, releaseVersionPattern())) {
    return Error::make("release_version must be a directory name");
  }
  if (!std::regex_match(config.serviceName, serviceNamePattern())) return Error::make("service_name is invalid");
  // The timeout must be at least one tick of its duration type, while a zero interval is allowed.
  if (config.readinessTimeout.count() < 1) return Error::make("readiness_timeout must be positive");
  if (config.readinessInterval.count() < 0) return Error::make("readiness_interval must not be negative");

  std::set<std::string> releasePaths;
  std::set<std::string> persistentNames;
  // Duplicates are caught by set insertion, and the index reported is the later entry; for
  // example, equal release paths at 0 and 2 report configuration[2].
  for (size_t i = 0; i < config.configuration.size(); ++i) {
    const ConfigurationFile& file = config.configuration[i];
    if (!safeRelativePath(file.releasePath)) return errorf("configuration[{}].release_path is invalid", i);
    if (!safeFilename(file.persistentName)) return errorf("configuration[{}].persistent_name is invalid", i);
    if (!releasePaths.insert(file.releasePath).second) {
      return errorf("configuration[{}].release_path is duplicated", i);
    }
    if (!persistentNames.insert(file.persistentName).second) {
      return errorf("configuration[{}].persistent_name is duplicated", i);
    }
  }
  for (size_t i = 0; i < config.excludedFiles.size(); ++i) {
    if (!safeRelativePath(config.excludedFiles[i])) return errorf("excluded_files[{}] is invalid", i);
  }
  std::set<std::string> assetPaths;
  for (size_t i = 0; i < config.releaseAssets.size(); ++i) {
    const ReleaseAsset& asset = config.releaseAssets[i];
    if (!absolute(asset.source)) return errorf("release_assets[{}].source must be absolute", i);
    if (!safeRelativePath(asset.releasePath)) return errorf("release_assets[{}].release_path is invalid", i);
    if (!validMode(asset.mode)) return errorf("release_assets[{}].mode is invalid", i);
    if (!assetPaths.insert(asset.releasePath).second) {
      return errorf("release_assets[{}].release_path is duplicated", i);
    }
    // Sources are examined during validation, so a missing or non-regular asset fails the step
    // before any command runs.
    if (Error err = regularFile(asset.source)) return errorf("release_assets[{}].source: {}", i, err);
  }
  std::set<std::string> targets;
  for (size_t i = 0; i < config.assets.size(); ++i) {
    const Asset& asset = config.assets[i];
    // Both paths must be absolute, and the target may be anywhere on the host, unlike release
    // assets, which are placed relative to the managed release.
    if (!absolute(asset.source) || !absolute(asset.target)) return errorf("assets[{}] paths must be absolute", i);
    if (!validMode(asset.mode)) return errorf("assets[{}].mode is invalid", i);
    if (!targets.insert(asset.target).second) return errorf("assets[{}].target is duplicated", i);
    if (Error err = regularFile(asset.source)) return errorf("assets[{}].source: {}", i, err);
  }
  return {};
}

workflow::Step bootstrap(BootstrapConfig config) {
  // The default runner is fixed when the step is built; bootstrapFromFiles instead sets it after
  // loading, and only if the loaded config has none.
  if (!config.runner) config.runner = std::make_shared<system::PrivilegedRunner>();
  workflow::Step step = registrationStep();
  step.run = [config = std::move(config)](const Context& ctx, Writer& output) {
    return runBootstrap(ctx, output, config);
  };
  return step;
}

workflow::Step bootstrapFromFiles(BootstrapFilesConfig config) {
  workflow::Step step = registrationStep();
  // The config is loaded on each run rather than when the step is built, so the files are read
  // when the step executes and a load error becomes the step's error.
  step.run = [config = std::move(config)](const Context& ctx, Writer& output) -> Error {
    if (Error err = ctx.err()) return err;
    Result<BootstrapConfig> loaded = loadBootstrapConfig(config);
    if (!loaded) return loaded.error();
    if (!loaded->runner) loaded->runner = std::make_shared<system::PrivilegedRunner>();
    return runBootstrap(ctx, output, *loaded);
  };
  return step;
}

}  // namespace vx::steps::updater
