/*
 * Tests the HTTP wait against a local test server whose routes return fixed statuses, redirects, a
 * large generated body or a reply that never comes. Single rounds go through endpointsReady to
 * check the exact failure text. Whole runs go through the step with injected clocks, short
 * intervals and cancellable contexts to cover progress throttling, the time limit and
 * cancellation. The server records every request, so tests can assert which paths were fetched and
 * how often.
 */
#include "steps/network/wait_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "tests/testkit/http_server.h"

namespace vx::steps::network {
namespace {

using namespace std::chrono_literals;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

// A loopback port that nothing listens on.
int closedPort() {
  // Binds port 0 and closes the socket at once, leaving a loopback port the kernel just handed out
  // with no listener, so connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reduces the recorded requests to "METHOD target" strings in arrival order.
std::vector<std::string> paths(const HttpServer& server) {
  std::vector<std::string> out;
  for (const HttpRequest& r : server.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

class WaitHTTPTest : public testing::Test {
 protected:
  void SetUp() override {
    server.handle("GET", "/ok", HttpReply::text(200, "ready"));
    server.handle("GET", "/no-content", HttpReply::text(204, ""));
    server.handle("GET", "/299", HttpReply::text(299, ""));
    server.handle("GET", "/199", HttpReply::text(199, ""));
    server.handle("GET", "/unavailable", HttpReply::text(503, "starting"));
    // The 8 MiB body checks that a large answer is read and discarded without failing the round.
    server.handle("GET", "/large", HttpReply{.status = 200, .generatedSize = 8 << 20});
    server.handle("GET", "/hang", HttpReply{.hang = true});
    // /r1 to /r2 to /ok is a two-hop chain; /loop redirects to itself to reach the client's
    // redirect limit.
    server.handle("GET", "/r1", HttpReply::redirect(302, "/r2"));
    server.handle("GET", "/r2", HttpReply::redirect(301, "/ok"));
    server.handle("GET", "/to-missing", HttpReply::redirect(301, "/missing"));
    server.handle("GET", "/loop", HttpReply::redirect(302, "/loop"));
  }

  HttpServer server;
  // Each fixture has its own client, so tests that pass it leave the shared default untouched.
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
};

TEST_F(WaitHTTPTest, StepIdentity) {
  // An empty config gets the default id and title, while the description stays empty.
  workflow::Step step = waitHTTP({});
  EXPECT_EQ(step.id, "wait-http");
  EXPECT_EQ(step.title, "Ожидание HTTP-сервисов");
  EXPECT_EQ(step.description, "");

  step = waitHTTP({.id = "wait-vexidor-http", .title = "Проверка", .description = "Ждём."});
  EXPECT_EQ(step.id, "wait-vexidor-http");
  EXPECT_EQ(step.title, "Проверка");
  EXPECT_EQ(step.description, "Ждём.");
}

TEST_F(WaitHTTPTest, RefusesAnEmptyEndpointListWhenRun) {
  StringWriter out;
  // The empty-endpoint check happens at run time, not when the step is built, and it writes
  // nothing.
  Error err = waitHTTP({}).run(Context::background(), out);
  EXPECT_EQ(err.message(), "at least one HTTP endpoint is required");
  EXPECT_EQ(out.str(), "");
}

TEST_F(WaitHTTPTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  StringWriter out;
  // The context was cancelled before run, so the step returns before any request reaches the
  // server.
  Error err = waitHTTP({.client = client, .endpoints = {{"API", server.url("/ok"), {}}}}).run(ctx, out);
  EXPECT_TRUE(err.same(errCanceled()));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WaitHTTPTest, ReadyAtOnceWritesOnlyTheFinalLine) {
  ASSERT_EQ(defaultHTTPClient(), defaultHTTPClient());
  // Without a client of its own the step uses the shared one, which follows redirects.
  workflow::Step step = waitHTTP({
      .endpoints = {{"API", server.url("/ok"), {{"X-Probe", {"a", "b"}}, {"X-Empty", {}}}},
                    {"", server.url("/r1"), {}},
                    {"Big", server.url("/large"), {}}},
  });
  StringWriter out;

  ASSERT_FALSE(step.run(Context::background(), out));

  EXPECT_EQ(out.str(), "Все HTTP-сервисы готовы\n");
  // /r1 expands into three requests because redirects are followed, so /ok appears twice: once
  // directly and once at the end of the chain.
  EXPECT_EQ(paths(server), (std::vector<std::string>{"GET /ok", "GET /r1", "GET /r2", "GET /ok", "GET /large"}));
  std::vector<std::pair<std::string, std::string>> probes;
  const std::vector<HttpRequest> requests = server.requests();
  // Only the first request carries headers. X-Empty has no values and so sends nothing, while
  // X-Probe is sent once per value, in order.
  for (const auto& [name, value] : requests[0].headers) {
    if (name.starts_with("X-")) probes.emplace_back(name, value);
  }
  EXPECT_EQ(probes, (std::vector<std::pair<std::string, std::string>>{{"X-Probe", "a"}, {"X-Probe", "b"}}));
}

TEST_F(WaitHTTPTest, OneRoundDescribesTheFirstFailure) {
  const std::string refused = fmt::format("http://127.0.0.1:{}/", closedPort());
  struct Case {
    std::string name;
    std::string url;
    Readiness want;
  };
  // 204 and 299 sit inside 2xx and 199 outside. A redirect that ends in 404 reports the final
  // status, an empty name labels by URL, and the 200 ms request timeout ends /hang.
  const std::vector<Case> cases = {
      {"API", server.url("/ok"), {true, ""}},
      {"API", server.url("/no-content"), {true, ""}},
      {"API", server.url("/299"), {true, ""}},
      {"API", server.url("/r1"), {true, ""}},
      {"API", server.url("/199"), {false, "API (199 <unknown-status>)"}},
      {"API", server.url("/missing"), {false, "API (404 Not Found)"}},
      {"API", server.url("/to-missing"), {false, "API (404 Not Found)"}},
      {"API", server.url("/unavailable"), {false, "API (503 Service Unavailable)"}},
      {"", server.url("/unavailable"), {false, server.url("/unavailable") + " (503 Service Unavailable)"}},
      {"API", server.url("/loop"),
       {false, fmt::format("API (Get \"{}\": stopped after 10 redirects)", server.url("/loop"))}},
      {"API", server.url("/hang"), {false, fmt::format("API (Get \"{}\": context deadline exceeded)", server.url("/hang"))}},
      {"API", refused,
       {false, fmt::format("API (Get \"{}\": dial tcp {}: connect: connection refused)", refused,
                           refused.substr(7, refused.size() - 8))}},
      {"API", "127.0.0.1:8080/health", {false, "API (parse \"127.0.0.1:8080/health\": missing protocol scheme)"}},
      {"API", "http://[::1/", {false, "API (parse \"http://[::1/\": invalid URL)"}},
  };
  for (const Case& c : cases) {
    Readiness got = endpointsReady(Context::background(), *client, {{c.name, c.url, {}}}, 200ms);
    EXPECT_EQ(got.ready, c.want.ready) << c.url;
    EXPECT_EQ(got.failure, c.want.failure) << c.url;
  }
}

TEST_F(WaitHTTPTest, EndpointsAfterAFailureAreNotContacted) {
  Readiness got = endpointsReady(Context::background(), *client,
                                 {{"Web", server.url("/ok"), {}},
                                  {"API", server.url("/unavailable"), {}},
                                  {"Other", server.url("/ok?second"), {}}},
                                 1s);
  EXPECT_FALSE(got.ready);
  EXPECT_EQ(got.failure, "API (503 Service Unavailable)");
  // The third endpoint is never requested, because the round stops at the first failure.
  EXPECT_EQ(paths(server), (std::vector<std::string>{"GET /ok", "GET /unavailable"}));
}

TEST_F(WaitHTTPTest, ProgressLinesAreThrottledUntilTheFailureChanges) {
  // Every failed round reads the clock once; it advances 2 seconds per read
  // and the run is cancelled at the twelfth, so rounds happen at 0, 2 .. 22 s.
  struct Case {
    std::string name;
    int firstStatus;
    int laterStatus;
    int switchAfter;  // requests answered with firstStatus
    std::string want;
  };
  // In "changed failure" the rounds at 0, 2 and 4 s get 503, and at 6 s the text changes to 404
  // and prints. The next 404 line comes at 16 s, 10 s later, and 26 s is never reached.
  const std::vector<Case> cases = {
      {"same failure", 503, 503, 0,
       "Ожидаем: API (503 Service Unavailable)\n"
       "Ожидаем: API (503 Service Unavailable)\n"
       "Ожидаем: API (503 Service Unavailable)\n"},
      {"changed failure", 503, 404, 3,
       "Ожидаем: API (503 Service Unavailable)\n"
       "Ожидаем: API (404 Not Found)\n"
       "Ожидаем: API (404 Not Found)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer flaky;
    std::atomic<int> requests{0};
    flaky.handle("GET", "/", [&](const HttpRequest&) {
      return HttpReply::text(requests++ < c.switchAfter ? c.firstStatus : c.laterStatus, "");
    });
    auto [ctx, cancel] = withCancel(Context::background());
    const Clock::time_point start = Clock::now();
    int reads = 0;
    workflow::Step step = waitHTTP({
        .client = client,
        .endpoints = {{"API", flaky.url("/"), {}}},
        .interval = 1ms,
        .now = [&, cancelRun = cancel] {
          // Cancelling on the twelfth read makes the following sleep end the loop, so the run
          // returns the cancellation error.
          if (++reads == 12) cancelRun();
          return start + (reads - 1) * 2s;
        },
    });
    StringWriter out;

    Error err = step.run(ctx, out);

    EXPECT_TRUE(err.same(errCanceled())) << err.message();
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(reads, 12);
  }
}

TEST_F(WaitHTTPTest, FailsWhenTheTimeLimitPasses) {
  struct Case {
    std::string path;
    std::chrono::nanoseconds requestTimeout;
    std::string wantOutput;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"/unavailable", 0ns, "Ожидаем: API (503 Service Unavailable)\n",
       "HTTP endpoints are not ready after 300ms: API (503 Service Unavailable)"},
      // The overall limit also ends a request that would take longer.
      {"/hang", 1h, fmt::format("Ожидаем: API (Get \"{}\": context deadline exceeded)\n", server.url("/hang")),
       fmt::format("HTTP endpoints are not ready after 300ms: API (Get \"{}\": context deadline exceeded)",
                   server.url("/hang"))},
  };
  for (const Case& c : cases) {
    workflow::Step step = waitHTTP({
        .client = client,
        .endpoints = {{"API", server.url(c.path), {}}},
        .timeout = 300ms,
        .interval = 20ms,
        .requestTimeout = c.requestTimeout,
    });
    StringWriter out;

    Error err = step.run(Context::background(), out);

    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(out.str(), c.wantOutput);
  }
}

TEST_F(WaitHTTPTest, CancellationEndsTheWaitWithItsOwnError) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled while a request hangs.
  server.handle("GET", "/cancel", [cancelRun = cancel](const HttpRequest&) {
    cancelRun();
    return HttpReply{.hang = true};
  });
  workflow::Step step = waitHTTP({.client = client, .endpoints = {{"API", server.url("/cancel"), {}}}});
  StringWriter out;

  Error err = step.run(ctx, out);

  EXPECT_TRUE(err.same(errCanceled())) << err.message();
}

TEST(EndpointLabel, NamesOrURL) {
  // The name wins when set; an empty name falls back to the URL.
  EXPECT_EQ(endpointLabel("Vexidor API", "http://127.0.0.1:8080/", "404 Not Found"), "Vexidor API (404 Not Found)");
  EXPECT_EQ(endpointLabel("", "http://127.0.0.1:8080/", "404 Not Found"), "http://127.0.0.1:8080/ (404 Not Found)");
}

}  // namespace
}  // namespace vx::steps::network
