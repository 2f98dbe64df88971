/*
 * Builds a workflow step that polls a list of HTTP endpoints with GET until one round sees every
 * endpoint answer 2xx, or until the overall limit or a cancellation ends the wait. endpointsReady
 * performs one round and reports the first failure through endpointLabel. The step's run function
 * repeats rounds on a fixed tick and prints a progress line when the failure text changes or 10
 * seconds pass. If time runs out, it returns the last failure seen.
 */
#include "steps/network/wait_http.h"

#include <fmt/format.h>

#include <optional>

#include "core/text.h"

namespace vx::steps::network {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds defaultTimeout = 300s;
constexpr std::chrono::nanoseconds defaultInterval = 2s;
constexpr std::chrono::nanoseconds defaultRequestTimeout = 3s;
// An unchanged failure is repeated this often, so the operator sees we still wait.
constexpr Clock::duration repeatProgressAfter = 10s;

// "503 Service Unavailable", as the status line read.
std::string statusLine(int status, std::string_view reason) {
  // An empty reason yields the bare code, e.g. "204".
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace

std::string endpointLabel(const std::string& name, const std::string& url, const std::string& detail) {
  return fmt::format("{} ({})", name.empty() ? url : name, detail);
}

std::shared_ptr<http::Client> defaultHTTPClient() {
  // This function-local static is created once, on first use, and every caller then shares the
  // same client.
  static const auto client = std::make_shared<http::Client>();
  return client;
}

Readiness endpointsReady(const Context& ctx, http::Client& client, const std::vector<Endpoint>& endpoints,
                         std::chrono::nanoseconds requestTimeout) {
  for (const Endpoint& endpoint : endpoints) {
    http::Request request{.method = "GET", .url = endpoint.url};
    for (const auto& [field, values] : endpoint.headers) {
      for (const std::string& value : values) request.headers.push_back({field, value});
    }
    // The request deadline is derived from ctx, so the overall wait limit also ends a request
    // whose own timeout is longer.
    auto [requestCtx, cancel] = withTimeout(ctx, requestTimeout);
    // Bodies are read to the end and dropped, whatever their size.
    DiscardWriter body;
    Result<http::Response> response = client.download(requestCtx, request, body);
    // Each endpoint's timeout context is released as soon as its request ends, not at the end of
    // the round.
    cancel();
    if (!response) return {false, endpointLabel(endpoint.name, endpoint.url, response.error().message())};
    // Any code from 200 through 299 counts as ready; 199 and 300 both fail.
    if (response->status < 200 || response->status > 299) {
      return {false, endpointLabel(endpoint.name, endpoint.url, statusLine(response->status, response->reason))};
    }
  }
  return {true, ""};
}

workflow::Step waitHTTP(WaitHTTPConfig config) {
  // Defaults are filled in before config is moved into the lambda, so the run only ever sees
  // positive durations, a client and a clock.
  if (config.id.empty()) config.id = "wait-http";
  if (config.title.empty()) config.title = "Ожидание HTTP-сервисов";
  if (!config.client) config.client = defaultHTTPClient();
  if (config.timeout <= 0ns) config.timeout = defaultTimeout;
  if (config.interval <= 0ns) config.interval = defaultInterval;
  if (config.requestTimeout <= 0ns) config.requestTimeout = defaultRequestTimeout;
  if (!config.now) config.now = [] { return Clock::now(); };

  workflow::Step step{.id = config.id, .title = config.title, .description = config.description};
  step.run = [config = std::move(config)](const Context& ctx, Writer& out) -> Error {
    if (Error err = ctx.err()) return err;
    if (config.endpoints.empty()) return Error::make("at least one HTTP endpoint is required");

    // The guard below calls cancel on every return path, including the early return on success.
    auto [waitCtx, cancel] = withTimeout(ctx, config.timeout);
    struct CancelOnExit {
      CancelFunc& fn;
      ~CancelOnExit() { fn(); }
    } cancelOnExit{cancel};

    std::string lastFailure;
    std::string printedFailure;
    std::optional<Clock::time_point> printedAt;
    Clock::time_point nextTick = Clock::now() + config.interval;
    while (true) {
      Readiness readiness = endpointsReady(waitCtx, *config.client, config.endpoints, config.requestTimeout);
      if (readiness.ready) return out.write("Все HTTP-сервисы готовы\n");

      lastFailure = std::move(readiness.failure);
      // Throttling reads the injectable clock while tick scheduling uses the real one, so tests
      // can fake elapsed time without slowing the loop.
      const Clock::time_point now = config.now();
      // Prints on the first failure, on a changed failure text, or once 10 seconds have passed
      // since the last print. With the same failure at 0, 2, ..., 22 s, lines appear at 0, 10 and
      // 20 s.
      if (!printedAt || lastFailure != printedFailure || now - *printedAt >= repeatProgressAfter) {
        // Progress is informational; a broken output must not end the wait.
        (void)out.write(fmt::format("Ожидаем: {}\n", lastFailure));
        printedFailure = lastFailure;
        printedAt = now;
      }

      // Ticks keep their schedule; a round longer than the interval is
      // followed at once by the next one, the missed ticks are dropped.
      const Clock::time_point current = Clock::now();
      if (nextTick > current) {
        // A true result from sleep ends the wait, as does an ended waitCtx when no sleep is due.
        if (waitCtx.sleep(nextTick - current)) break;
      } else if (waitCtx.err()) {
        break;
      }
      if (const Clock::time_point woke = Clock::now(); nextTick <= woke) {
        // Moves nextTick to the first interval step after woke. With an interval of 2 s, nextTick
        // at 10 s and woke at 15 s, (5/2 + 1) * 2 adds 6 s, giving 16 s; a woke equal to nextTick
        // gives 12 s.
        nextTick += ((woke - nextTick) / config.interval + 1) * config.interval;
      }
    }

    // An error on the outer ctx means the caller cancelled or its own deadline passed. Otherwise
    // only waitCtx's limit ended the loop, and that is reported with the last failure.
    if (Error err = ctx.err()) return err;
    return errorf("HTTP endpoints are not ready after {}: {}", formatDuration(config.timeout), lastFailure);
  };
  return step;
}

}  // namespace vx::steps::network
