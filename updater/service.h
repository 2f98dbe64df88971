// The update service: its configuration, release key, feed client and the
// operation status, one background operation at a time, and the HTTP API on
// its Unix socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/fs.h"
#include "protocol/verify.h"
#include "updater/config.h"
#include "updater/feed.h"
#include "updater/status.h"

namespace vx::updater {

inline constexpr std::string_view modeOnline = "online";
inline constexpr std::string_view modeOffline = "offline";

// The work of one operation. `lockFd` is the held operation lock (or -1),
// for handing down to the installer.
using OperationFunc = std::function<Error(const Context& ctx, int lockFd)>;

// The parts of a service that tests replace.
struct ServiceHooks {
  // The operations the apply endpoints start, given the requested version
  // (empty for "latest" online).
  std::function<Error(const Context&, int lockFd, const std::string& version)> applyOnline;
  std::function<Error(const Context&, int lockFd, const std::string& version)> applyOffline;
  // Ends the process after a successful operation, this long after it.
  std::function<void(int)> exitProcess;
  std::chrono::milliseconds exitDelay{2000};
};

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`, comparing
// "vMAJOR.MINOR.PATCH" numerically; unreadable parts count as 0.
int compareVersions(std::string_view a, std::string_view b);

class Service {
 public:
  // Reads the release key, creates the directories, loads the status and
  // settles an operation that a previous process left running.
  static Result<std::unique_ptr<Service>> create(Config config, ServiceHooks hooks = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves the API on the configured socket until `ctx` ends.
  Error run(const Context& ctx);

  const Config& config() const { return config_; }
  const ServiceHooks& hooks() const { return hooks_; }
  Feed& feed() { return *feed_; }

  // A copy of the status.
  Status status() const;
  // The status as GET /v1/status answers it, encoded once per change.
  std::shared_ptr<const std::string> statusBody() const;
  bool running() const;
  std::string currentVersion() const;

  // Fetches and verifies the latest metadata and records it in the status.
  Result<Status> check(const Context& ctx);

  // Starts `fn` in the background unless an operation is running here or
  // the operation lock is held elsewhere; returns the operation id.
  Result<std::string> start(std::string_view mode, OperationFunc fn);
  void updateProgress(int64_t progress, std::string_view messageCode, std::string_view message);
  // Passes when nothing is installed or `version` is newer than the active release.
  Error validateTargetVersion(std::string_view version) const;
  void refreshCurrentVersion();

  // Waits for the background operation to end (for tests and shutdown).
  void waitForOperation();

 private:
  Service(Config config, ServiceHooks hooks, protocol::PublicKey key);
  void persistStatusLocked();
  void encodeStatusLocked();
  void refreshCurrentVersionLocked();
  void runOperation(std::string id, std::string mode, OperationFunc fn, UniqueFd lock);

  Config config_;
  ServiceHooks hooks_;
  protocol::PublicKey publicKey_;
  std::unique_ptr<Feed> feed_;

  mutable std::shared_mutex mu_;
  Status status_;
  std::shared_ptr<const std::string> statusBody_;
  bool running_ = false;
  // A successful operation ends the process shortly: nothing new may start.
  bool exiting_ = false;

  std::mutex operationMu_;
  std::thread operation_;
};

}  // namespace vx::updater
