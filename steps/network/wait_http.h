// Waiting until HTTP services answer with a success status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "http/client.h"
#include "workflow/plan.h"

namespace vx::steps::network {

struct Endpoint {
  // Names the endpoint in messages; the URL does when empty.
  std::string name;
  // Fetched with GET.
  std::string url;
  // Field name to values; every value is sent.
  std::map<std::string, std::vector<std::string>> headers;
};

struct WaitHTTPConfig {
  std::string id;     // default "wait-http"
  std::string title;  // default "Ожидание HTTP-сервисов"
  std::string description;
  // Null means the shared defaultHTTPClient().
  std::shared_ptr<http::Client> client;
  std::vector<Endpoint> endpoints;
  // Zero or negative durations get the defaults: 5 minutes overall, a
  // poll every 2 seconds, 3 seconds per request.
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds requestTimeout{0};
  // The clock that throttles repeated progress lines; null means Clock::now.
  std::function<Clock::time_point()> now;
};

// Polls the endpoints in order until all answer 2xx in one round, printing
// the first failure of a round when it changes (and every 10 seconds while
// it does not). Fails when `timeout` passes; a cancelled run returns the
// cancellation error.
workflow::Step waitHTTP(WaitHTTPConfig config);

// One client for all waits: no time limit of its own, follows redirects.
std::shared_ptr<http::Client> defaultHTTPClient();

struct Readiness {
  bool ready = false;
  // The first failing endpoint, when not ready.
  std::string failure;
};

// One round: the endpoints in order, each request bounded by
// `requestTimeout`; stops at the first failure.
Readiness endpointsReady(const Context& ctx, http::Client& client, const std::vector<Endpoint>& endpoints,
                         std::chrono::nanoseconds requestTimeout);

// "NAME (DETAIL)", or "URL (DETAIL)" for an unnamed endpoint.
std::string endpointLabel(const std::string& name, const std::string& url, const std::string& detail);

}  // namespace vx::steps::network
