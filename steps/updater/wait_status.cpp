// Waiting for the update service to answer on its Unix socket.
#include <sys/stat.h>

#include <cerrno>

#include "http/client.h"
#include "steps/updater/bootstrap.h"

namespace vx::steps::updater {

namespace {

// The status document is small; anything bigger is not our service.
constexpr uint64_t maxStatusBody = 1 << 20;

Error checkUpdaterStatus(const Context& ctx, const std::string& socketPath) {
  // A fresh client per attempt: no connection outlives it.
  http::Client client(http::ClientOptions{.noRedirects = true, .proxyFromEnvironment = false});
  http::Request request{.method = "GET",
                        .url = "http://localhost/v1/status",
                        .unixSocket = socketPath,
                        .maxBodyBytes = maxStatusBody};
  DiscardWriter body;
  Result<http::Response> response = client.download(ctx, request, body);
  if (!response) return errorf("request updater status: {}", response.error());
  if (response->status < 200 || response->status > 299) {
    return errorf("updater status returned HTTP {}", response->status);
  }
  return {};
}

}  // namespace

Error waitForStatus(const Context& ctx, const std::string& socketPath, std::chrono::nanoseconds timeout,
                    std::chrono::nanoseconds interval) {
  if (interval.count() == 0) interval = std::chrono::milliseconds(250);
  auto [waitCtx, cancel] = withTimeout(ctx, timeout);
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};
  while (true) {
    struct stat st {};
    if (::stat(socketPath.c_str(), &st) == 0) {
      // Anything but a 2xx answer means "not yet".
      if (S_ISSOCK(st.st_mode) && !checkUpdaterStatus(waitCtx, socketPath)) return {};
    } else if (errno != ENOENT) {
      return errorf("inspect updater socket: {}", pathErrorFromErrno("stat", socketPath));
    }
    if (waitCtx.sleep(std::chrono::duration_cast<Clock::duration>(interval))) break;
  }
  if (Error err = ctx.err()) return err;
  return errorf("updater did not become ready at socket: {}", socketPath);
}

}  // namespace vx::steps::updater
