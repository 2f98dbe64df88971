#include "http/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace vx::http {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;
using namespace std::chrono_literals;

Context bg() { return Context::background(); }

std::string errorText(const Result<Response>& r) { return r ? std::string("<success>") : r.error().message(); }

// No proxy from the test host's environment gets in the way.
struct NoProxyEnv {
  NoProxyEnv() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      env.unset(name);
    }
  }
  testkit::ScopedEnv env;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t openFdCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory itself
}

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine: resident size says nothing.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(Client, GetReturnsStatusHeadersBodyAndFinalUrl) {
  NoProxyEnv env;
  HttpServer server;
  HttpReply reply = HttpReply::text(200, "hello");
  reply.headers.emplace_back("X-Trace", "abc");
  server.handle("GET", "/v1/status", reply);
  Client client;

  auto r = client.send(bg(), {.url = server.url("/v1/status?verbose=1"), .headers = {{"Accept", "text/plain"}}});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-trace"), "abc");
  EXPECT_EQ(r->header("missing"), "");
  EXPECT_EQ(r->url, server.url("/v1/status?verbose=1"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/status?verbose=1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("Accept"), "text/plain");
  EXPECT_EQ(seen[0].header("Content-Length"), "");
}

TEST(Client, SendsBodiesAndReadsChunkedAndHeadResponses) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("POST", "/echo", [](const HttpRequest& req) {
    HttpReply reply = HttpReply::text(201, req.method + " " + req.body);
    reply.chunked = true;
    return reply;
  });
  server.handle("HEAD", "/echo", HttpReply::text(200, "not sent"));
  Client client;

  auto posted = client.send(bg(), {.method = "POST", .url = server.url("/echo"), .body = "{\"version\":\"v1.2.3\"}"});
  ASSERT_TRUE(posted) << errorText(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "POST {\"version\":\"v1.2.3\"}");
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "20");

  // The length of a body that is not sent is no reason to fail.
  auto head = client.send(bg(), {.method = "HEAD", .url = server.url("/echo"), .maxBodyBytes = 1});
  ASSERT_TRUE(head) << errorText(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "8");
  EXPECT_EQ(head->body, "");
}

TEST(Client, ErrorStatusesAreResponses) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/gone", HttpReply::text(410, "gone"));
  server.handle("GET", "/busy", HttpReply::text(503, "try later"));
  Client client;
  struct Case {
    std::string path;
    int status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {
      {"/missing", 404, "Not Found", "404 page not found\n"},
      {"/gone", 410, "Gone", "gone"},
      {"/busy", 503, "Service Unavailable", "try later"},
  };
  for (const Case& c : cases) {
    auto r = client.send(bg(), {.url = server.url(c.path)});
    ASSERT_TRUE(r) << c.path << ": " << errorText(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(Client, FollowsRedirectChainsWithRelativeLocations) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/feed/start", HttpReply::redirect(302, "next?x=1"));
  server.handle("GET", "/feed/next", HttpReply::redirect(301, "/final"));
  server.handle("GET", "/final", HttpReply::text(200, "done"));
  Client client;

  auto r = client.send(bg(), {.url = server.url("/feed/start")});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, server.url("/final"));
  std::vector<std::string> targets;
  for (const auto& req : server.requests()) targets.push_back(req.target);
  EXPECT_THAT(targets, testing::ElementsAre("/feed/start", "/feed/next?x=1", "/final"));
}

TEST(Client, RedirectStatusDecidesMethodAndBody) {
  NoProxyEnv env;
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    std::string wantBody;
  };
  const Case cases[] = {
      {303, "POST", "GET", ""},  {301, "POST", "GET", ""},       {302, "PUT", "GET", ""},
      {303, "HEAD", "HEAD", ""}, {307, "POST", "POST", "payload"}, {308, "PUT", "PUT", "payload"},
  };
  for (const Case& c : cases) {
    HttpServer server;
    server.handle(c.method, "/from", HttpReply::redirect(c.status, "/to"));
    server.handle(c.wantMethod, "/to", HttpReply::text(200, "ok"));
    Client client;
    auto r = client.send(bg(), {.method = c.method,
                                .url = server.url("/from"),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = "payload"});
    ASSERT_TRUE(r) << c.status << " " << c.method << ": " << errorText(r);
    EXPECT_EQ(r->status, 200) << c.status << " " << c.method;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.wantMethod) << c.status << " " << c.method;
    EXPECT_EQ(seen[1].body, c.wantBody) << c.status << " " << c.method;
    EXPECT_EQ(seen[1].header("Content-Type"), c.wantBody.empty() ? "" : "application/json");
  }
}

TEST(Client, StopsAfterTenRedirects) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/loop", HttpReply::redirect(302, "/loop"));
  Client client;
  auto r = client.send(bg(), {.url = server.url("/loop")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(Client, CheckRedirectRefusalIsInTheChain) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/a", HttpReply::redirect(302, "/b"));
  server.handle("GET", "/b", HttpReply::redirect(307, "http://example.invalid/c"));
  static const Error refused = Error::make("redirect must stay on the trusted host");
  std::vector<std::vector<std::string>> calls;
  Client client({.checkRedirect = [&](std::string_view next, std::span<const std::string> via) {
    calls.emplace_back(via.begin(), via.end());
    return next.starts_with("http://example.invalid") ? refused : Error{};
  }});

  auto r = client.send(bg(), {.url = server.url("/a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"http://example.invalid/c\": redirect must stay on the trusted host");
  EXPECT_TRUE(is(r.error(), refused));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1], testing::ElementsAre(server.url("/a"), server.url("/b")));
}

TEST(Client, NoRedirectsReturnsTheRedirect) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/a", HttpReply::redirect(308, "/b"));
  Client client({.noRedirects = true});
  auto r = client.send(bg(), {.url = server.url("/a")});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 308);
  EXPECT_EQ(r->header("Location"), "/b");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Client, CredentialsAreNotCarriedToAnotherHost) {
  NoProxyEnv env;
  HttpServer other;
  other.handle("GET", "/b", HttpReply::text(200, "ok"));
  HttpServer server;
  server.handle("GET", "/same", HttpReply::redirect(302, "/b"));
  server.handle("GET", "/b", HttpReply::text(200, "ok"));
  // Another port on the same address is another host for credentials.
  server.handle("GET", "/away", HttpReply::redirect(302, other.url("/b")));
  Client client;
  const std::vector<Header> headers = {{"Authorization", "Bearer t0ken"}, {"X-Keep", "1"}};

  ASSERT_TRUE(client.send(bg(), {.url = server.url("/same"), .headers = headers}));
  EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer t0ken");

  ASSERT_TRUE(client.send(bg(), {.url = server.url("/away"), .headers = headers}));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "");
  EXPECT_EQ(other.requests()[0].header("X-Keep"), "1");
}

TEST(Client, TotalTimeoutEndsAHangingRequest) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/hang", HttpReply{.hang = true});
  Client client({.timeout = 100ms});
  auto r = client.send(bg(), {.url = server.url("/hang")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/hang") + "\": context deadline exceeded");
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded()));
}

TEST(Client, CancelFromAnotherThreadEndsTheExchange) {
  NoProxyEnv env;
  HttpServer server;
  std::promise<void> arrived;
  server.handle("GET", "/hang", [&](const HttpRequest&) {
    arrived.set_value();
    return HttpReply{.hang = true};
  });
  auto [ctx, cancel] = withCancel(bg());
  std::thread canceller([&, cancelFn = cancel] {
    arrived.get_future().wait();
    cancelFn();
  });
  Client client;
  auto r = client.send(ctx, {.url = server.url("/hang")});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/hang") + "\": context canceled");
  EXPECT_TRUE(is(r.error(), errCanceled()));
}

TEST(Client, AlreadyCancelledContextSendsNothing) {
  NoProxyEnv env;
  HttpServer server;
  auto [ctx, cancel] = withCancel(bg());
  cancel();
  Client client;
  auto r = client.send(ctx, {.url = server.url("/x")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, RefusedConnection) {
  NoProxyEnv env;
  const uint16_t port = closedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Client client;
  auto r = client.send(bg(), {.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
  EXPECT_TRUE(hasErrno(r.error(), ECONNREFUSED));
}

TEST(Client, RejectsMalformedUrlsAndForeignSchemes) {
  NoProxyEnv env;
  struct Case {
    std::string method;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "", "parse \"\": missing protocol scheme"},
      {"GET", "/v1/status", "parse \"/v1/status\": missing protocol scheme"},
      {"GET", "://host/", "parse \"://host/\": missing protocol scheme"},
      {"GET", "http://exa mple/", "parse \"http://exa mple/\": invalid URL"},
      {"GET", "http://host\n/", "parse \"http://host\\n/\": net/url: invalid control character in URL"},
      {"GET", "http://host:99999/", "parse \"http://host:99999/\": invalid port \":99999\" after host"},
      {"GET", "http:///path", "Get \"http:///path\": http: no Host in request URL"},
      {"GET", "ftp://host/file", "Get \"ftp://host/file\": unsupported protocol scheme \"ftp\""},
      {"POST", "file:///etc/passwd", "Post \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"GE T", "http://host/", "Ge t \"http://host/\": invalid method \"GE T\""},
  };
  Client client;
  for (const Case& c : cases) {
    auto r = client.send(bg(), {.method = c.method, .url = c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Client, RefusesHeaderInjection) {
  NoProxyEnv env;
  HttpServer server;
  Client client;
  auto r = client.send(bg(), {.url = server.url("/"), .headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/") + "\": invalid header field value for \"X-A\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, PasswordsInUrlsAreNotShown) {
  NoProxyEnv env;
  const uint16_t port = closedPort();
  Client client;
  auto r = client.send(bg(), {.url = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("Get \"http://user:xxxxx@127.0.0.1:"));
  EXPECT_THAT(r.error().message(), testing::Not(testing::HasSubstr("s3cret")));
}

TEST(ClientTls, TrustsTheCaGivenAsExtraFile) {
  NoProxyEnv env;
  HttpServer server({.tls = true});
  server.handle("GET", "/latest.json", HttpReply::text(200, "{}"));
  Client client({.extraCAFile = server.caFile()});
  auto r = client.send(bg(), {.url = server.url("/latest.json")});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "{}");
}

TEST(ClientTls, HonoursSslCertFile) {
  NoProxyEnv env;
  HttpServer server({.tls = true});
  server.handle("GET", "/x", HttpReply::text(200, "ok"));
  testkit::ScopedEnv certFile;
  certFile.set("SSL_CERT_FILE", server.caFile());
  Client client;
  auto r = client.send(bg(), {.url = server.url("/x")});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ClientTls, VerificationFailures) {
  NoProxyEnv env;
  struct Case {
    std::vector<std::string> names;  // what the certificate covers
    bool trustCa;
    bool viaLocalhost;
    std::string cause;
  };
  const Case cases[] = {
      {{"localhost", "127.0.0.1"}, false, false, "tls: failed to verify certificate: unable to get local issuer certificate"},
      {{"localhost"}, true, false, "tls: failed to verify certificate: IP address mismatch"},
      {{"feed.example.test"}, true, true, "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    HttpServer server({.tls = true, .tlsNames = c.names});
    Client client({.extraCAFile = c.trustCa ? server.caFile() : ""});
    std::string url = server.url("/x");
    if (c.viaLocalhost) url = "https://localhost:" + std::to_string(server.port()) + "/x";
    auto r = client.send(bg(), {.url = url});
    ASSERT_FALSE(r) << c.cause;
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.cause);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(ClientTls, MissingExtraCaFileFails) {
  NoProxyEnv env;
  HttpServer server({.tls = true});
  testkit::TempDir dir;
  Client client({.extraCAFile = dir.join("absent.pem")});
  auto r = client.send(bg(), {.url = server.url("/x")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              testing::StartsWith("Get \"" + server.url("/x") + "\": load CA file " + dir.join("absent.pem") + ": "));
}

TEST(Client, BodyLimitIsEnforcedWhileReading) {
  NoProxyEnv env;
  HttpServer server;
  const std::string exact(16, 'x');
  HttpReply chunked = HttpReply::text(200, exact + "y");
  chunked.chunked = true;
  server.handle("GET", "/exact", HttpReply::text(200, exact));
  server.handle("GET", "/over", HttpReply::text(200, exact + "y"));
  server.handle("GET", "/over-chunked", chunked);
  server.handle("GET", "/over-error", HttpReply::text(500, exact + "y"));
  Client client({.maxBodyBytes = 16});

  auto ok = client.send(bg(), {.url = server.url("/exact")});
  ASSERT_TRUE(ok) << errorText(ok);
  EXPECT_EQ(ok->body, exact);
  for (std::string path : {"/over", "/over-chunked", "/over-error"}) {
    auto r = client.send(bg(), {.url = server.url(path)});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "Get \"" + server.url(path) + "\": response body too large");
    EXPECT_TRUE(is(r.error(), errBodyTooLarge()));
  }

  // A request may set its own limit, either way.
  auto larger = client.send(bg(), {.url = server.url("/over"), .maxBodyBytes = 17});
  ASSERT_TRUE(larger) << errorText(larger);
  EXPECT_EQ(larger->body, exact + "y");
  auto smaller = client.send(bg(), {.url = server.url("/exact"), .maxBodyBytes = 15});
  ASSERT_FALSE(smaller);
  EXPECT_TRUE(is(smaller.error(), errBodyTooLarge()));
}

TEST(Client, ResponseHeadersAreBounded) {
  NoProxyEnv env;
  HttpServer server;
  HttpReply reply = HttpReply::text(200, "x");
  reply.headers.emplace_back("X-Big", std::string(2000, 'b'));
  server.handle("GET", "/big-head", reply);
  Client client({.maxHeaderBytes = 1024});
  auto r = client.send(bg(), {.url = server.url("/big-head")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/big-head") + "\": server response headers exceeded 1024 bytes");
}

TEST(Client, TruncatedBodyFails) {
  NoProxyEnv env;
  HttpServer server;
  HttpReply reply = HttpReply::text(200, std::string(1000, 'z'));
  reply.closeMidBody = true;
  server.handle("GET", "/cut", reply);
  Client client;
  auto r = client.send(bg(), {.url = server.url("/cut")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/cut") + "\": unexpected EOF");
}

// Checks the generated pattern and counts bytes without keeping them.
class PatternSink final : public Writer {
 public:
  Error write(std::string_view data) override {
    for (char c : data) {
      if (c != testkit::patternByte(size_)) ++mismatches_;
      ++size_;
    }
    if (++writes_ % 64 == 0) peakKiB_ = std::max(peakKiB_, residentKiB());
    return {};
  }
  uint64_t size_ = 0;
  uint64_t mismatches_ = 0;
  uint64_t writes_ = 0;
  long peakKiB_ = 0;
};

TEST(Client, DownloadStreamsLargeBodiesWithFlatMemory) {
  NoProxyEnv env;
  constexpr uint64_t size = 64ull << 20;
  HttpServer server({.tls = true});
  server.handle("GET", "/deploy.zip", HttpReply{.generatedSize = size});
  HttpReply chunked{.chunked = true, .generatedSize = size};
  server.handle("GET", "/deploy-chunked.zip", chunked);
  Client client({.extraCAFile = server.caFile(), .maxBodyBytes = size});

  for (std::string path : {"/deploy.zip", "/deploy-chunked.zip"}) {
    const long before = residentKiB();
    PatternSink sink;
    auto r = client.download(bg(), {.url = server.url(path)}, sink);
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(sink.size_, size);
    EXPECT_EQ(sink.mismatches_, 0u);
    EXPECT_GT(sink.writes_, 64u) << "the body should arrive in pieces";
    if (kMeasuresMemory) {
      EXPECT_LT(sink.peakKiB_ - before, 16 * 1024) << path;
    }
  }
}

TEST(Client, DownloadKeepsOnlyTheStartOfAnErrorBody) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/missing.zip", HttpReply{.status = 404, .generatedSize = 1 << 20});
  Client client;
  PatternSink sink;
  auto r = client.download(bg(), {.url = server.url("/missing.zip")}, sink);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body.size(), 64u * 1024);
  EXPECT_EQ(sink.size_, 0u);
}

TEST(Client, DownloadReportsSinkFailures) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/file", HttpReply::text(200, "content"));
  static const Error full = Error::make("no space left on device");
  FuncWriter sink([](std::string_view) { return full; });
  Client client;
  auto r = client.download(bg(), {.url = server.url("/file")}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/file") + "\": no space left on device");
  EXPECT_TRUE(is(r.error(), full));
}

TEST(Client, UnixSocketRequests) {
  NoProxyEnv env;
  testkit::TempDir dir;
  const std::string socket = dir.join("updater.sock");
  HttpServer server({.unixSocket = socket});
  server.handle("GET", "/v1/status", HttpReply::text(200, "{\"state\":\"idle\"}\n"));
  // A proxy setting never applies to a socket.
  testkit::ScopedEnv proxyEnv;
  proxyEnv.set("http_proxy", "http://127.0.0.1:" + std::to_string(closedPort()));
  Client client;

  auto r = client.send(bg(), {.url = "http://localhost/v1/status", .unixSocket = socket});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"state\":\"idle\"}\n");
  EXPECT_EQ(server.requests().at(0).header("Host"), "localhost");

  const std::string absent = dir.join("absent.sock");
  auto missing = client.send(bg(), {.url = "http://localhost/v1/status", .unixSocket = absent});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Get \"http://localhost/v1/status\": dial unix " + absent + ": connect: no such file or directory");
  EXPECT_TRUE(hasErrno(missing.error(), ENOENT));
}

// A forward proxy on 127.0.0.1 that sends every request to one local port,
// whatever host it names: CONNECT tunnels for https, and plain requests in
// absolute form, which it rewrites to origin form.
class TestProxy {
 public:
  explicit TestProxy(uint16_t backendPort) : backendPort_(backendPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    [[maybe_unused]] int rc = ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestProxy() {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url(std::string_view credentials = "") const {
    return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(port_);
  }
  // The request heads received, as sent.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  bool stopping() const {
    pollfd p{wake_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void loop() {
    while (true) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(backendPort_);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(backend);
      return;
    }
    if (head.starts_with("CONNECT ")) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      [[maybe_unused]] auto n = ::write(client, ok.data(), ok.size());
    } else {
      // "GET http://host/path HTTP/1.1" -> "GET /path HTTP/1.1"
      const auto scheme = head.find("://");
      const auto path = head.find('/', scheme + 3);
      head.erase(head.find(' ') + 1, path - head.find(' ') - 1);
      [[maybe_unused]] auto n = ::write(backend, head.data(), head.size());
    }
    splice(client, backend);
    ::close(backend);
  }

  void splice(int a, int b) {
    char buf[16384];
    while (!stopping()) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  uint16_t backendPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(ClientProxy, HttpsGoesThroughAConnectTunnelWithCredentials) {
  NoProxyEnv env;
  HttpServer server({.tls = true, .tlsNames = {"feed.example.test"}});
  server.handle("GET", "/latest.json", HttpReply::text(200, "{\"version\":\"v2.0.0\"}"));
  TestProxy proxy(server.port());
  testkit::ScopedEnv proxyEnv;
  proxyEnv.set("HTTPS_PROXY", proxy.url("kel%40corp:pa%3Ass@"));
  Client client({.extraCAFile = server.caFile()});

  const std::string url = "https://feed.example.test:" + std::to_string(server.port()) + "/latest.json";
  auto r = client.send(bg(), {.url = url});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "{\"version\":\"v2.0.0\"}");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string authority = "feed.example.test:" + std::to_string(server.port());
  EXPECT_THAT(proxy.heads()[0], testing::StartsWith("CONNECT " + authority + " HTTP/1.1\r\n"));
  // base64("kel@corp:pa:ss")
  EXPECT_THAT(proxy.heads()[0], testing::HasSubstr("\r\nProxy-Authorization: Basic a2VsQGNvcnA6cGE6c3M=\r\n"));
  // The tunnelled request itself carries no proxy credentials.
  EXPECT_EQ(server.requests().at(0).header("Proxy-Authorization"), "");
}

TEST(ClientProxy, PlainHttpUsesTheAbsoluteForm) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/v1/health", HttpReply::text(200, "up"));
  TestProxy proxy(server.port());
  testkit::ScopedEnv proxyEnv;
  proxyEnv.set("http_proxy", proxy.url());
  Client client;

  auto r = client.send(bg(), {.url = "http://probe.example.test/v1/health?full=1"});
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "up");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_THAT(proxy.heads()[0], testing::StartsWith("GET http://probe.example.test/v1/health?full=1 HTTP/1.1\r\n"));
  EXPECT_EQ(server.requests().at(0).header("Host"), "probe.example.test");
}

TEST(ClientProxy, LoopbackAndDisabledProxiesGoDirect) {
  NoProxyEnv env;
  HttpServer server;
  server.handle("GET", "/x", HttpReply::text(200, "direct"));
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
  testkit::ScopedEnv proxyEnv;
  proxyEnv.set("http_proxy", deadProxy);

  auto loopback = Client().send(bg(), {.url = server.url("/x")});
  ASSERT_TRUE(loopback) << errorText(loopback);
  EXPECT_EQ(loopback->body, "direct");

  // A name that needs the proxy fails at the proxy, naming it as such.
  auto proxied = Client().send(bg(), {.url = "http://probe.example.test/x"});
  ASSERT_FALSE(proxied);
  EXPECT_THAT(proxied.error().message(),
              testing::StartsWith("Get \"http://probe.example.test/x\": proxyconnect tcp: dial tcp 127.0.0.1:"));
  EXPECT_THAT(proxied.error().message(), testing::EndsWith(": connect: connection refused"));
}

TEST(Client, NoDescriptorLeaks) {
  NoProxyEnv env;
  {
    // One-time initialisation (trust store, thread pools) before counting.
    HttpServer warm({.tls = true});
    ASSERT_TRUE(Client({.extraCAFile = warm.caFile()}).send(bg(), {.url = warm.url("/")}));
  }
  const size_t before = openFdCount();
  {
    HttpServer server;
    HttpServer tlsServer({.tls = true});
    server.handle("GET", "/ok", HttpReply::text(200, "ok"));
    server.handle("GET", "/redirect", HttpReply::redirect(302, "/ok"));
    server.handle("GET", "/big", HttpReply::text(200, std::string(100, 'b')));
    server.handle("GET", "/hang", HttpReply{.hang = true});
    server.handle("GET", "/cut", HttpReply{.generatedSize = 1000, .closeMidBody = true});
    Client client({.maxBodyBytes = 10});
    Client quick({.timeout = 20ms});
    Client trusting({.extraCAFile = tlsServer.caFile()});
    auto [cancelled, cancel] = withCancel(bg());
    cancel();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(client.send(bg(), {.url = server.url("/ok")}));
      EXPECT_TRUE(client.send(bg(), {.url = server.url("/redirect")}));
      EXPECT_FALSE(client.send(bg(), {.url = server.url("/big")}));
      EXPECT_FALSE(client.send(bg(), {.url = server.url("/cut")}));
      EXPECT_FALSE(client.send(bg(), {.url = refused}));
      EXPECT_FALSE(client.send(cancelled, {.url = server.url("/ok")}));
      EXPECT_FALSE(client.send(bg(), {.url = tlsServer.url("/")}));
      EXPECT_TRUE(trusting.send(bg(), {.url = tlsServer.url("/")}));
      if (i % 4 == 0) {
        EXPECT_FALSE(quick.send(bg(), {.url = server.url("/hang")}));
      }
    }
  }
  EXPECT_EQ(openFdCount(), before);
}

}  // namespace
}  // namespace vx::http
