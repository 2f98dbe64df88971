/*
 * Runs the update service: create loads and settles the persisted status, run serves the HTTP API
 * on a Unix socket, and start launches one background operation whose outcome is written back into
 * the status. The status, the running and exiting flags and the cached JSON body are guarded by
 * the shared mutex mu_, and each change goes through persistStatusLocked, which re-encodes the
 * body and rewrites status.json. A second mutex serializes replacing and joining the operation
 * thread, while the cross-process flock is held for the whole operation and, after success, until
 * the process exits.
 */
#include "updater/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/fs.h"
#include "core/json.h"
#include "protocol/documents_json.h"
#include "protocol/errors.h"
#include "updater/handlers.h"
#include "updater/http_server.h"
#include "updater/log.h"
#include "updater/operation_lock.h"

namespace vx::updater {
namespace {

// Reads "v%d.%d.%d" from the front of `s`; reading stops at the first
// mismatch and the numbers not read stay 0.
std::array<int64_t, 3> versionNumbers(std::string_view s) {
  std::array<int64_t, 3> out{};
  if (!s.starts_with('v')) return out;
  size_t pos = 1;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') break;
      ++pos;
    }
    while (pos < s.size() && s[pos] == ' ') ++pos;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    const size_t start = pos;
    int64_t value = 0;
    bool overflow = false;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (value > (INT64_MAX - 9) / 10) overflow = true;
      value = value * 10 + (s[pos++] - '0');
    }
    // No digits or an overflow ends reading with this part and all later ones left 0; e.g.
    // "v1.x.3" gives {1, 0, 0}.
    if (pos == start || overflow) break;
    out[i] = negative ? -value : value;
  }
  return out;
}

SystemTime now() { return std::chrono::system_clock::now(); }

// The placeholder operation until acquisition and installation exist.
Error unavailableOperation(const Context&, int, const std::string&) {
  return Error::make("update operations are not available in this build");
}

// A listening socket at `path`, replacing a stale socket but nothing else.
Result<UniqueFd> listenUnix(const std::string& path) {
  // For "/run/x.sock" the directory is "/run"; a socket directly under the root (slash at 0) keeps
  // "/" rather than an empty path.
  const size_t slash = path.rfind('/');
  if (Error err = makeDirectories(path.substr(0, slash == 0 ? 1 : slash), 0755)) return fail(err);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as a non-socket and is
  // refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error::make("socket path already exists and is not a socket"));
    if (::unlink(path.c_str()) != 0) return fail(pathErrorFromErrno("remove", path));
  } else if (errno != ENOENT) {
    return fail(pathErrorFromErrno("lstat", path));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, which the zeroed addr supplies after the copy.
  if (path.size() >= sizeof addr.sun_path) return fail(errorf("listen unix {}: socket path is too long", path));
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errorf("listen unix {}: socket: {}", path, errnoError(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errorf("listen unix {}: bind: {}", path, errnoError(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(errorf("listen unix {}: listen: {}", path, errnoError(errno)));
  if (::chmod(path.c_str(), 0660) != 0) return fail(pathErrorFromErrno("chmod", path));
  return fd;
}

// Removes the socket file when it is still the one we created.
void removeSocket(const std::string& path, const struct stat& created) {
  struct stat now {};
  // Device and inode pin the file that bind created, so a socket another process put at the same
  // path afterwards is left alone.
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino) {
    ::unlink(path.c_str());
  }
}

void exitNow(int code) {
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, so nothing is torn down while the
  // operation thread that calls it still runs.
  std::_Exit(code);
}

}  // namespace

// Compares number by number, so "v1.10.0" is above "v1.9.9" (10 > 9), unlike a text comparison; an
// empty string reads as v0.0.0.
int compareVersions(std::string_view a, std::string_view b) {
  const auto x = versionNumbers(a);
  const auto y = versionNumbers(b);
  for (size_t i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

Service::Service(Config config, ServiceHooks hooks, protocol::PublicKey key)
    : config_(std::move(config)), hooks_(std::move(hooks)), publicKey_(key) {
  // Uses the members, since the parameters have already been moved from.
  feed_ = std::make_unique<Feed>(config_, publicKey_);
  // Defaults fill only hooks left empty, so tests may replace any one of them.
  if (!hooks_.exitProcess) hooks_.exitProcess = exitNow;
  if (!hooks_.applyOnline) hooks_.applyOnline = unavailableOperation;
  if (!hooks_.applyOffline) hooks_.applyOffline = unavailableOperation;
}

// Joins first, since destroying a joinable std::thread terminates the process.
Service::~Service() { waitForOperation(); }

Result<std::unique_ptr<Service>> Service::create(Config config, ServiceHooks hooks) {
  Result<protocol::PublicKey> key = protocol::readPublicKey(config.publicKeyPath);
  if (!key) return fail(key.error());
  // Any directory that cannot be created aborts creation, with its path named in the error.
  for (const std::string& dir : {config.stateDir, config.stateDir + "/inbox", config.installRoot,
                                 config.installRoot + "/releases", config.configDir}) {
    if (Error err = makeDirectories(dir, 0750)) return fail(errorf("create {}: {}", dir, err));
  }
  std::unique_ptr<Service> service(new Service(std::move(config), std::move(hooks), *key));

  // The Locked helpers are only ever called with mu_ held, here as everywhere else in this file.
  std::unique_lock lock(service->mu_);
  Status& status = service->status_;
  // Unreadable or broken status files leave the defaults.
  if (Result<std::string> data = readFileLimited(service->config_.stateDir + "/status.json", 16 << 20,
                                                 Error::make("status file is too large"))) {
    (void)decodeStatus(*data, status);
  }
  // An operation that was running when the previous process ended cannot
  // be resumed here.
  if (status.state == state::running) {
    // Marked failed and persisted at once, so clients never wait on an operation no thread is
    // running.
    status.state = state::failed;
    status.messageCode = message::failed;
    status.message = "Update was interrupted by updater restart";
    status.errorCode = protocol::code::installationFailed;
    status.error = protocol::publicMessage(protocol::code::installationFailed);
    status.finishedAt = now();
    service->persistStatusLocked();
  }
  // When the manifest is readable and names this product, its version overrides what the status
  // file recorded.
  service->refreshCurrentVersionLocked();
  // Encoded even when nothing was persisted, so statusBody never hands out a null body.
  service->encodeStatusLocked();
  lock.unlock();
  return service;
}

Error Service::run(const Context& ctx) {
  Result<UniqueFd> listener = listenUnix(config_.socketPath);
  if (!listener) return listener.error();
  struct stat created {};
  ::lstat(config_.socketPath.c_str(), &created);
  HttpServer server(apiRoutes(*this));
  // Shutdown errors are only logged; the result is whatever serve reported, and the socket is
  // removed in either case.
  Error err = server.serve(ctx, std::move(*listener), [](const Error& shutdownError) {
    logError("failed to shut down kelvane HTTP server", {{"error", shutdownError.message()}});
  });
  removeSocket(config_.socketPath, created);
  return err;
}

Status Service::status() const {
  std::shared_lock lock(mu_);
  return status_;
}

// Callers keep the shared body they got even after a later change replaces statusBody_, since each
// encoding makes a new string.
std::shared_ptr<const std::string> Service::statusBody() const {
  std::shared_lock lock(mu_);
  return statusBody_;
}

void Service::encodeStatusLocked() {
  statusBody_ = std::make_shared<const std::string>(
      json::encode(toJson(status_), {.escapeHTML = true, .trailingNewline = true}));
}

bool Service::running() const {
  std::shared_lock lock(mu_);
  return running_;
}

std::string Service::currentVersion() const {
  std::shared_lock lock(mu_);
  return status_.currentVersion;
}

Result<Status> Service::check(const Context& ctx) {
  // The network fetch runs before mu_ is taken, so status readers are not blocked by it.
  Result<LatestFiles> files = feed_->fetchLatestFiles(ctx);
  if (!files) return fail(protocol::withErrorCode(protocol::code::checkFailed, files.error()));
  std::unique_lock lock(mu_);
  const protocol::Metadata& latest = files->verified;
  status_.latest = latest;
  status_.availableVersion = latest.version;
  // Only strictly newer counts: latest v1.2.0 against current v1.2.0 gives 0 and no update.
  status_.updateAvailable = compareVersions(latest.version, status_.currentVersion) > 0;
  status_.components = latest.components;
  persistStatusLocked();
  return status_;
}

Result<std::string> Service::start(std::string_view mode, OperationFunc fn) {
  std::unique_lock lock(mu_);
  // After a success exiting_ stays set until the process ends, so requests during the exit delay
  // are refused as well.
  if (running_ || exiting_) {
    return fail(protocol::codedError(protocol::code::operationInProgress,
                                     Error::make("an update operation is already running")));
  }
  // Taken while mu_ is held, so two starts in this process cannot race for it; a holder in another
  // process makes it fail without waiting.
  Result<UniqueFd> operationLock = acquireOperationLock(config_.operationLockPath);
  if (!operationLock) return fail(operationLock.error());

  const SystemTime startedAt = now();
  const std::string id =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(startedAt.time_since_epoch()).count());
  running_ = true;
  status_.state = state::running;
  status_.mode = mode;
  status_.operationID = id;
  status_.progress = 1;
  status_.messageCode = message::started;
  status_.message = "Update started";
  // Leftovers of an earlier run are cleared so a running status never shows an old failure or
  // manual-update hint.
  status_.errorCode.clear();
  status_.error.clear();
  status_.reason.clear();
  status_.archiveURL.clear();
  status_.manualCommand.clear();
  status_.startedAt = startedAt;
  status_.finishedAt.reset();
  persistStatusLocked();
  lock.unlock();

  // Serializes replacing operation_ with waitForOperation, which joins the same thread.
  std::lock_guard operationLockGuard(operationMu_);
  // The previous operation has already reported its end; only its thread is left.
  if (operation_.joinable()) operation_.join();
  // The thread owns copies of id, mode and fn and takes over the lock descriptor; mode is copied
  // because the view may not outlive this call.
  operation_ = std::thread([this, id, mode = std::string(mode), fn = std::move(fn),
                            held = std::move(*operationLock)]() mutable {
    runOperation(id, mode, std::move(fn), std::move(held));
  });
  return id;
}

void Service::runOperation(std::string id, std::string mode, OperationFunc fn, UniqueFd lock) {
  // Not derived from the server's context: an operation outlives a shutdown.
  auto [ctx, cancel] = withTimeout(Context::background(), config_.operationTimeout);
  Error err;
  try {
    // Only the descriptor number is lent; it is -1 when the lock path was empty and no lock was
    // taken.
    err = fn(ctx, lock ? lock.get() : -1);
  } catch (const std::exception& e) {
    err = Error::make(e.what());
  }
  // Released before the status says so, so that the next start finds it free.
  if (err) lock.reset();

  {
    std::unique_lock guard(mu_);
    running_ = false;
    status_.finishedAt = now();
    if (err) {
      logError("product update failed", {{"operation_id", id}, {"mode", mode}, {"error", err.message()}});
      status_.state = state::failed;
      // The public message follows from the code alone; the full error text goes only to the log.
      status_.errorCode = protocol::errorCodeOf(err);
      status_.error = protocol::publicMessage(status_.errorCode);
      status_.messageCode = message::failed;
      status_.message = "Update failed";
      if (const auto* manual = as<protocol::ManualUpdatePayload>(err)) {
        status_.reason = securityPolicyDenied;
        status_.availableVersion = manual->version;
        status_.archiveURL = manual->archiveURL;
        status_.manualCommand = manual->command;
      }
    } else {
      status_.state = state::completed;
      status_.progress = 100;
      status_.messageCode = message::completed;
      status_.message = "Update completed";
      status_.errorCode.clear();
      status_.error.clear();
      status_.reason.clear();
      status_.archiveURL.clear();
      status_.manualCommand.clear();
      refreshCurrentVersionLocked();
      // Set in the same locked step that clears running_, so no start can slip in between.
      exiting_ = true;
    }
    persistStatusLocked();
  }
  ::unlink((config_.stateDir + "/resume.json").c_str());

  if (!err) {
    // The service manager starts the new files; the lock stays held until the process ends.
    std::this_thread::sleep_for(hooks_.exitDelay);
    // If a hook returns instead of exiting, the thread ends and closing the descriptor releases
    // the lock.
    hooks_.exitProcess(0);
    return;
  }
  cancel();
}

// Each call rewrites and syncs status.json, besides re-encoding the body.
void Service::updateProgress(int64_t progress, std::string_view messageCode, std::string_view message) {
  std::unique_lock lock(mu_);
  status_.progress = progress;
  status_.messageCode = messageCode;
  status_.message = message;
  persistStatusLocked();
}

Error Service::validateTargetVersion(std::string_view version) const {
  // currentVersion takes mu_ itself, so this must not be called with mu_ held.
  const std::string active = currentVersion();
  // Equal is not newer: v1.2.3 against active v1.2.3 fails with the version-not-newer code.
  if (active.empty() || compareVersions(version, active) > 0) return {};
  return protocol::codedError(protocol::code::versionNotNewer,
                              errorf("version {} is not newer than installed version", version));
}

void Service::refreshCurrentVersion() {
  std::unique_lock lock(mu_);
  refreshCurrentVersionLocked();
  encodeStatusLocked();
}

void Service::refreshCurrentVersionLocked() {
  // Any failure below returns early and leaves the version and components as they were.
  Result<std::string> data = readFileLimited(config_.installRoot + "/current/release.json", protocol::maxDocumentSize,
                                             Error::make("release manifest is too large"));
  if (!data) return;
  Result<json::Value> value = json::parse(*data);
  if (!value) return;
  std::string product;
  std::string version;
  const json::Value* components = nullptr;
  json::ObjectReader r(*value);
  r.string("product", product).string("version", version).raw("components", components);
  if (r.error() || product != config_.productID) return;
  protocol::Components decoded;
  // A missing or null components entry clears the components; a malformed one aborts without
  // changes.
  if (components && !components->is_null()) {
    Result<protocol::Components> c = protocol::decodeComponents(*components, protocol::UnknownKeys::ignore);
    if (!c) return;
    decoded = std::move(*c);
  }
  status_.currentVersion = version;
  status_.components = std::move(decoded);
}

void Service::persistStatusLocked() {
  // Re-encoded first, so the API shows the change even when the file write fails.
  encodeStatusLocked();
  // The in-memory status stays authoritative when the file cannot be written.
  (void)writeFileAtomic(config_.stateDir + "/status.json", encodeStatusFile(status_),
                        {.mode = 0640, .tempSuffix = ".tmp", .sync = true});
}

void Service::waitForOperation() {
  std::lock_guard lock(operationMu_);
  if (operation_.joinable()) operation_.join();
}

}  // namespace vx::updater
