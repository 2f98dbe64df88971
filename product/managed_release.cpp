/*
 * Moves a manually unpacked release into the managed install layout and hands it over to the
 * system updater. stageManagedRelease copies the release into its managed directory and links its
 * env files to the persistent ones. Then activateManagedRelease or bootstrapUpdater installs a
 * versioned updater binary and switches the current symlinks. After a failed update, the rollback
 * helpers restore the services of whatever release current resolves to. File and symlink
 * replacement writes a ".new" sibling and renames it over the target, so the target is switched in
 * a single rename.
 */
#include "product/managed_release.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "core/fs.h"
#include "installer/lock.h"
#include "protocol/digest.h"
#include "product/product.h"
#include "product/services.h"
#include "steps/system/privileged_runner.h"
#include "steps/updater/bootstrap.h"
#include "validation/paths.h"

namespace vx::product {

namespace {

using namespace std::chrono_literals;

// The unit name that activateManagedRelease enables and restarts, and that bootstrapUpdater passes
// to the bootstrap step.
constexpr const char* kServiceName = "vexidor-updater.service";
// The env files that every managed release links from config/ to layout.configRoot.
constexpr const char* kPersistentFiles[] = {"server.env", "client.env", "rudovo.env"};

// For example, "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A relative path is joined to the working directory. If getcwd fails, the cleaned relative path
// is returned unchanged.
std::string absoluteClean(const std::string& path) {
  if (!path.empty() && path.front() == '/') return validation::cleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return validation::cleanPath(path);
  return validation::cleanPath(std::string(cwd) + "/" + path);
}

// Every link resolved; ENOENT in the chain leaves `missing` set.
Result<std::string> resolveAll(const std::string& path, bool& missing) {
  // realpath reports ENOENT when any part of the chain is missing, including a dangling current
  // link. That case returns an empty string with success, so callers can tell "nothing active"
  // apart from a real error.
  char resolved[PATH_MAX];
  missing = false;
  if (::realpath(path.c_str(), resolved)) return std::string(resolved);
  if (errno == ENOENT) {
    missing = true;
    return std::string();
  }
  return fail(pathErrorFromErrno("lstat", path));
}

// A file that is already absent counts as removed.
Error removeLeftover(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathErrorFromErrno("remove", path);
  return {};
}

// Writes through `fill` into path.new and renames it over path.
Error replaceFile(const std::string& path, mode_t mode, const std::function<Error(int fd)>& fill) {
  // The leftover temp file is removed first so that O_EXCL creates a fresh file with the requested
  // mode. The fill, fsync and close errors are all collected, so the descriptor is closed even
  // after a failed fill. Any error unlinks the temp file and leaves path as it was. fsync runs
  // before rename so the data is on disk before the name switches.
  if (Error err = makeDirectories(parentDir(path), 0755)) return err;
  const std::string temp = path + ".new";
  if (Error err = removeLeftover(temp)) return err;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return pathErrorFromErrno("open", temp);
  std::vector<Error> errors;
  errors.push_back(fill(fd));
  if (::fsync(fd) != 0) errors.push_back(pathErrorFromErrno("sync", temp));
  if (::close(fd) != 0) errors.push_back(pathErrorFromErrno("close", temp));
  if (Error err = joinErrors(std::move(errors))) {
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = errorf("rename {} {}: {}", temp, path, errnoError(errno));
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    // A short write only advances the view, and EINTR retries the same chunk.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErrorFromErrno("write", name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error runCommand(const Context& ctx, command::Runner& runner, Writer& output, std::vector<std::string> args) {
  // args[0] is the program name and the rest are its arguments, so args must not be empty.
  std::string name = std::move(args.front());
  args.erase(args.begin());
  return runner.run(ctx, output, command::Spec{.name = std::move(name), .args = std::move(args)});
}

Error stageManagedRelease(const Context& ctx, Writer& output, const Config& config, const std::string& target,
                          const ManagedLayout& layout) {
  // Stages target as a managed release. When the installer runs from a different directory, its
  // contents are copied in. In every case, config/ then gets links to the persistent env files.
  if (Error err = ctx.err()) return err;
  command::Runner& runner = *config.runner;
  const std::string source = absoluteClean(config.root);
  const std::string managed = validation::cleanPath(target);
  // Run from the managed release itself: there is nothing to copy.
  if (source != managed) {
    // If current already resolves to the target, the step refuses, because the rm -rf below would
    // delete the live release.
    bool missing = false;
    Result<std::string> active = resolveAll(validation::cleanPath(layout.installRoot + "/current"), missing);
    if (active && !missing && validation::cleanPath(*active) == managed) {
      return Error::make("target release is already active");
    }
    // Only an unfinished staging leaves the directory: never trust it.
    if (Error err = runCommand(ctx, runner, output, {"rm", "-rf", "--", managed})) {
      return errorf("remove incomplete release: {}", err);
    }
    if (Error err = runCommand(ctx, runner, output, {"install", "-d", "-m", "0755", managed})) {
      return errorf("create managed release: {}", err);
    }
    // Copying "source/." brings in the directory's contents, dotfiles included, and -a keeps
    // modes, links and ownership.
    if (Error err = runCommand(ctx, runner, output, {"cp", "-a", "--", source + "/.", managed})) {
      return errorf("copy managed release: {}", err);
    }
  }
  // This loop also runs when source equals managed, so an in-place release still gets its links
  // refreshed.
  for (const char* name : kPersistentFiles) {
    const std::string persistent = validation::cleanPath(layout.configRoot + "/" + name);
    // A missing persistent file means install never ran, and the staged release is left without
    // that link.
    if (!regularFile(persistent)) {
      return errorf("persistent configuration {} is unavailable; run install before update", persistent);
    }
    const std::string link = managed + "/config/" + name;
    const std::string temp = link + ".new";
    // The release may be the active one: its setting files are replaced in
    // one rename, never removed first.
    if (Error err = removeLeftover(temp)) return errorf("replace release configuration {}: {}", name, err);
    // The link points at the absolute persistent path, and the rename below replaces whatever file
    // or link was there before.
    if (::symlink(persistent.c_str(), temp.c_str()) != 0) {
      return errorf("link persistent configuration {}: {}", name,
                    errorf("symlink {} {}: {}", persistent, temp, errnoError(errno)));
    }
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      Error err = errorf("rename {} {}: {}", temp, link, errnoError(errno));
      ::unlink(temp.c_str());
      return errorf("replace release configuration {}: {}", name, err);
    }
  }
  return {};
}

Error activateManagedRelease(const Context& ctx, Writer& output, const Config& config, const std::string& version,
                             const std::string& root, const ManagedLayout& layout) {
  // The steps run in this order: updater binary into releases/<version>, updater current,
  // application current, then updater config. When this runs under the updater's lock, it returns
  // at that point. Otherwise it installs the unit, reloads systemd, enables and restarts the
  // service, and polls the socket every 500ms for up to 60s.
  if (Error err = ctx.err()) return err;
  const std::string versioned = validation::cleanPath(layout.updaterRoot + "/releases/" + version);
  if (Error err = atomicCopyFile(releaseBinary(root, "vexidor-updater"), versioned + "/vexidor-updater", 0755)) {
    return errorf("install versioned updater: {}", err);
  }
  if (Error err = replaceSymlinkLocal(versioned, validation::cleanPath(layout.updaterRoot + "/current"))) {
    return errorf("activate versioned updater: {}", err);
  }
  if (Error err = replaceSymlinkLocal(root, validation::cleanPath(layout.installRoot + "/current"))) {
    return errorf("activate application release: {}", err);
  }
  if (Error err = atomicCopyFile(root + "/updater/config.json", layout.updaterConfig, 0644)) {
    return errorf("install updater config: {}", err);
  }
  if (!updaterRestartRequired()) {
    // The service runs this installer under its own operation.
    return output.write("Updater будет перезапущен systemd после завершения автоматической операции\n");
  }
  if (Error err = atomicCopyFile(root + "/updater/vexidor-updater.service", layout.updaterUnit, 0644)) {
    return errorf("install updater service: {}", err);
  }
  command::Runner& runner = *config.runner;
  if (Error err = runCommand(ctx, runner, output, {"systemctl", "daemon-reload"})) {
    return errorf("reload systemd: {}", err);
  }
  if (Error err = runCommand(ctx, runner, output, {"systemctl", "enable", kServiceName})) {
    return errorf("enable updater service: {}", err);
  }
  if (Error err = runCommand(ctx, runner, output, {"systemctl", "restart", kServiceName})) {
    return errorf("restart updater service: {}", err);
  }
  if (Error err = steps::updater::waitForStatus(ctx, layout.updaterSocket, 60s, 500ms)) {
    return errorf("wait for updater readiness: {}", err);
  }
  return {};
}

Error bootstrapUpdater(const Context& ctx, Writer& output, const Config& config, const std::string& version,
                       const ManagedLayout& layout) {
  // The versioned directory is releases/protocol-3 whatever the version. The remaining
  // registration goes to the bootstrap step through a privileged runner. That step gets the
  // release and updater paths, leaves out the RudoVO dump files, and installs the updater config
  // and unit as extra assets.
  if (Error err = ctx.err()) return err;
  const std::string root = absoluteClean(config.root);
  const std::string versioned = validation::cleanPath(layout.updaterRoot + "/releases/protocol-3");
  const std::string updaterBinary = releaseBinary(root, "vexidor-updater");
  if (Error err = atomicCopyFile(updaterBinary, versioned + "/vexidor-updater", 0755)) {
    return errorf("install versioned updater: {}", err);
  }
  if (Error err = replaceSymlinkLocal(versioned, validation::cleanPath(layout.updaterRoot + "/current"))) {
    return errorf("activate versioned updater: {}", err);
  }
  steps::updater::BootstrapFilesConfig files{
      .runner = std::make_shared<steps::system::PrivilegedRunner>(config.runner),
      .releaseRoot = root,
      .releaseVersion = version,
      .updaterConfigPath = root + "/updater/config.json",
      .releaseLayoutPath = root + "/release-layout.json",
      .publicKeyReleasePath = "updater/release-public-key.pem",
      .sourceOverrides = {{"bin/vexidor-updater", updaterBinary}},
      .excludedFiles = {"data/rudovo/rudovo.dump", "data/rudovo/rudovo.dump.sha256"},
      .additionalAssets = {{.source = root + "/updater/config.json", .target = layout.updaterConfig, .mode = 0644},
                           {.source = root + "/updater/vexidor-updater.service",
                            .target = layout.updaterUnit,
                            .mode = 0644}},
      .serviceName = kServiceName,
      .readinessTimeout = 60s,
      .readinessInterval = 500ms,
  };
  // Each of the three binaries is registered at bin/<name> with mode 0755, with its source found
  // the same way.
  for (const char* name : {"vexidor-installer", "vexidor-installer-v2", "vexidor-updater"}) {
    files.releaseAssets.push_back(
        {.source = releaseBinary(root, name), .releasePath = std::string("bin/") + name, .mode = 0755});
  }
  return steps::updater::bootstrapFromFiles(std::move(files)).run(ctx, output);
}

}  // namespace

workflow::Step stageManagedReleaseStep(const Config& config, const std::string& managedRoot,
                                       const ManagedLayout& layout) {
  // The step holds config by reference, and managedRoot and layout by copy.
  return workflow::Step{
      .id = "stage-managed-release",
      .title = "Подготовка управляемого release",
      .description = "Копируем ручную поставку в постоянный release и подключаем persistent-конфигурацию.",
      .run = [&config, managedRoot, layout](const Context& ctx, Writer& output) {
        return stageManagedRelease(ctx, output, config, managedRoot, layout);
      },
  };
}

workflow::Step activateManagedReleaseStep(const Config& config, const std::string& version, const Paths& release,
                                          const ManagedLayout& layout) {
  return workflow::Step{
      .id = "activate-managed-release",
      .title = "Активация release",
      .description = "Переключаем application и updater, применяем конфигурацию сервиса.",
      .run = [&config, version, root = release.root, layout](const Context& ctx, Writer& output) {
        return activateManagedRelease(ctx, output, config, version, root, layout);
      },
  };
}

workflow::Step bootstrapUpdaterStep(const Config& config, const std::string& version, const ManagedLayout& layout) {
  return workflow::Step{
      .id = "bootstrap-kelvane",
      .title = "Установка сервиса обновлений",
      .description = "Регистрируем release, постоянную конфигурацию и системный updater.",
      .run = [&config, version, layout](const Context& ctx, Writer& output) {
        return bootstrapUpdater(ctx, output, config, version, layout);
      },
  };
}

workflow::Step skipUpdaterStep() {
  return workflow::Step{
      .id = "skip-kelvane",
      .title = "Установка сервиса обновлений",
      .description = "Локальный dev-режим без регистрации системного updater.",
      .run =
          [](const Context& ctx, Writer& output) -> Error {
            if (Error err = ctx.err()) return err;
            return output.write("Updater пропущен по --dev-skip-updater; для production release он обязателен\n");
          },
  };
}

Result<std::string> updateIdentity(const std::string& root, const std::string& version, bool securityPolicy) {
  // The identity is version, release.json SHA-256 and the PRODUCT_UPDATE_RELEASE_DIGEST value
  // joined by colons, with ":security-policy" appended when requested. An unset variable leaves
  // the third field empty.
  Result<std::string> digest = protocol::fileSHA256(validation::cleanPath(root + "/release.json"));
  if (!digest) return fail(digest.error());
  const char* releaseDigest = std::getenv("PRODUCT_UPDATE_RELEASE_DIGEST");
  std::string identity = version + ":" + *digest + ":" + (releaseDigest ? releaseDigest : "");
  if (securityPolicy) identity += ":security-policy";
  return identity;
}

Result<std::string> currentManagedRelease(const ManagedLayout& layout) {
  // A missing current link gives an empty string rather than an error.
  bool missing = false;
  Result<std::string> resolved = resolveAll(validation::cleanPath(layout.installRoot + "/current"), missing);
  if (!resolved) return fail(resolved.error());
  return *resolved;
}

Error rollbackCurrentRelease(const Context& ctx, Writer& output, const Config& config, const ManagedLayout& layout) {
  // An empty current means no managed release is active, so there is nothing to roll back.
  Result<std::string> current = currentManagedRelease(layout);
  if (!current) return current.error();
  if (current->empty()) return {};
  if (Error err = rollbackServicesStep(config, newPaths(*current)).run(ctx, output)) return err;
  // The update starts from the beginning next time instead of resuming.
  if (::unlink(layout.journal.c_str()) != 0 && errno != ENOENT) {
    // The journal being already absent counts as success.
    return errorf("reset operation journal after rollback: {}", pathErrorFromErrno("remove", layout.journal));
  }
  return {};
}

Error recoverUpdate(const Context& ctx, const installer::Operation& operation, Writer& output, const Error& runErr,
                    const Config& config, const ManagedLayout& layout) {
  // Only an update whose error requiresApplicationRollback accepts is rolled back. Otherwise this
  // returns success without touching anything, and runErr itself is never returned.
  if (operation != "update" || !requiresApplicationRollback(runErr)) return {};
  return rollbackCurrentRelease(ctx, output, config, layout);
}

bool updaterRestartRequired() {
  // An unset variable and an empty one both mean the process does not hold the updater's lock
  // descriptor, so the service must be restarted.
  const char* fd = std::getenv(installer::lockFdVariable);
  return !fd || !*fd;
}

std::string releaseBinary(const std::string& root, std::string_view name) {
  // root/bin is preferred. The dist/bin path is returned without checking that it exists.
  const std::string inBin = validation::cleanPath(root + "/bin/" + std::string(name));
  if (regularFile(inBin)) return inBin;
  return validation::cleanPath(root + "/dist/bin/" + std::string(name));
}

Error atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The temp file's name is passed along for write error messages.
  return replaceFile(path, mode, [&](int fd) { return writeAll(fd, data, path + ".new"); });
}

Error atomicCopyFile(const std::string& source, const std::string& destination, mode_t mode) {
  // The source is opened before replaceFile runs, so an unreadable source fails before any
  // directory or temp file is created.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errorf("read {}: {}", source, pathErrorFromErrno("open", source));
  // readErr separates read failures, reported as "read <source>", from write, sync or rename
  // failures, reported as "install <destination>".
  Error readErr;
  Error err = replaceFile(destination, mode, [&](int fd) -> Error {
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        readErr = pathErrorFromErrno("read", source);
        return readErr;
      }
      if (Error e = writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), destination + ".new")) return e;
    }
  });
  if (readErr) return errorf("read {}: {}", source, readErr);
  if (err) return errorf("install {}: {}", destination, err);
  return {};
}

Error replaceSymlinkLocal(const std::string& target, const std::string& link) {
  // symlink is retried on EINTR, and rename swaps the new link over any existing one. target is
  // not checked to exist, so a dangling link can be installed.
  if (Error err = makeDirectories(parentDir(link), 0755)) return err;
  const std::string temp = link + ".new";
  if (Error err = removeLeftover(temp)) return err;
  int rc = 0;
  do {
    rc = ::symlink(target.c_str(), temp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errorf("symlink {} {}: {}", target, temp, errnoError(errno));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    Error err = errorf("rename {} {}: {}", temp, link, errnoError(errno));
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

}  // namespace vx::product
