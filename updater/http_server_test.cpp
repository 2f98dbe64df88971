/*
 * Runs an HttpServer on a Unix socket in a temporary directory from a background thread and talks
 * to it over raw sockets, comparing exact response bytes. The fixture's routes cover each kind:
 * buffered status and echo, a blocking handler held by two latches, and a streaming upload written
 * to a file named by the path parameter. The tests check routing, header limits, pipelined
 * keep-alive requests, streamed uploads with 100-continue, clients that give up, and graceful and
 * forced shutdown.
 */
#include "updater/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "tests/testkit/raw_socket.h"
#include "tests/testkit/temp_dir.h"

namespace vx::updater {
namespace {

using namespace std::chrono_literals;

// Binds and listens before serve starts, so clients may connect at once. The path is cut to fit
// sun_path, and the zeroed address supplies the terminator.
UniqueFd listenOn(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 64), 0);
  return fd;
}

using testkit::connectUnix;
using testkit::sendAll;
// A guard fails the test instead of hanging when the server never closes.
std::string readUntilClosed(int fd) { return testkit::readUntilClosed(fd, 10s); }

// Reads until `marker` has arrived.
std::string readUntil(int fd, std::string_view marker) {
  std::string out;
  char buf[4096];
  // Each wait for more data lasts at most 10 seconds; on timeout the test fails and shows what
  // arrived so far.
  while (out.find(marker) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "no " << marker << " in " << out;
      return out;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream or an error returns the partial data without a failure.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Counts the entries of /proc/self/fd, including ".", ".." and the directory's own descriptor;
// tests only compare counts, so this constant overhead cancels out.
size_t openDescriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

HttpResponse text(int status, std::string body) { return {status, "text/plain", std::move(body)}; }

class HttpServerTest : public ::testing::Test {
 protected:
  // Serves on its own thread until cancel_ is called; served_ keeps the result, stopped_ marks the
  // return, and the shutdown callback stores any failure message.
  void start(HttpServerOptions options = {}) {
    socket_ = dir_.join("api.sock");
    server_ = std::make_unique<HttpServer>(routes(), options);
    auto [ctx, cancel] = withCancel(Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      served_ = server_->serve(ctx, listenOn(socket_), [this](const Error& err) { shutdownError_ = err.message(); });
      stopped_ = true;
    });
    // The listener exists once bind() ran; connecting before accept() starts is fine.
    while (!pathExists(socket_)) std::this_thread::sleep_for(1ms);
  }

  // Cancelling the context starts the shutdown, and join waits for serve to return.
  void stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

  void TearDown() override {
    // Lets a /v1/wait handler that is still waiting return, so the shutdown does not hang.
    release_.count_down();
    stop();
  }

  std::vector<Route> routes() {
    return {
        {"GET", "/v1/status", RouteKind::buffered, [](HttpRequest&) { return text(200, "idle"); }},
        {"POST", "/v1/echo", RouteKind::buffered,
         [](HttpRequest& r) {
           // Answers with the declared length and the kept body, as in "7:{"a":1}"; a chunked body
           // reports 0.
           return text(200, std::to_string(r.contentLength.value_or(0)) + ":" + r.body);
         }},
        {"POST", "/v1/wait", RouteKind::blocking,
         [this](HttpRequest& r) {
           // Tells the test that the request has reached the handler thread.
           entered_.count_down();
           // Waits for the test, or for the server to give up on it.
           while (!r.ctx.done() && !release_.try_wait()) std::this_thread::sleep_for(1ms);
           return text(200, r.ctx.done() ? "cancelled" : "released");
         }},
        {"PUT", "/v1/files/{name}", RouteKind::streaming,
         [this](HttpRequest& r) {
           // A chunked or empty body leaves stream null.
           if (!r.stream) return text(411, "no length");
           UniqueFd out(::open(dir_.join(r.param).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
           Result<uint64_t> n = r.stream->copyTo(out.get(), *r.contentLength);
           if (!n) return text(400, n.error().message());
           // 201 only when the whole declared body arrived; a client that stops early gives a
           // short count and 400.
           return text(*n == *r.contentLength ? 201 : 400, r.param + ":" + std::to_string(*n));
         }},
    };
  }

  testkit::TempDir dir_;
  std::string socket_;
  std::unique_ptr<HttpServer> server_;
  CancelFunc cancel_;
  std::thread thread_;
  Error served_;
  std::atomic<bool> stopped_ = false;
  std::string shutdownError_;
  // entered_ opens when /v1/wait starts; release_ lets it return.
  std::latch entered_{1};
  std::latch release_{1};
};

// Sends one request and reads until the server closes, so requests sent this way should ask for
// Connection: close.
std::string get(const std::string& socket, std::string_view request) {
  UniqueFd fd = connectUnix(socket);
  sendAll(fd.get(), request);
  return readUntilClosed(fd.get());
}

TEST_F(HttpServerTest, RoutesByMethodAndPath) {
  start();
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 4\r\n\r\nidle"},
      {"GET /v1/status?verbose=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 4\r\n\r\nidle"},
      {"GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"DELETE /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET\r\n"
       "Connection: close\r\nContent-Length: 19\r\n\r\nMethod Not Allowed\n"},
      {"GET /v1/files/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: PUT\r\n"
       "Connection: close\r\nContent-Length: 19\r\n\r\nMethod Not Allowed\n"},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\nBroken header\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 12\r\n\r\nBad Request\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(socket_, c.request), c.want) << c.request;
}

TEST_F(HttpServerTest, BoundsHeaders) {
  start();
  const std::string large = "GET /v1/status HTTP/1.1\r\nX-Pad: " + std::string(40000, 'p') + "\r\nConnection: close\r\n\r\n";
  // 40000 bytes stay under the default header limit of 64 KiB.
  EXPECT_TRUE(get(socket_, large).ends_with("\r\n\r\nidle"));
  // 70000 bytes exceed it, so the answer is 431 and the connection closes.
  const std::string huge = "GET /v1/status HTTP/1.1\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n";
  EXPECT_EQ(get(socket_, huge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 32\r\n\r\nRequest Header Fields Too Large\n");
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndReadsBodies) {
  start();
  const std::string big(5000, 'a');
  UniqueFd fd = connectUnix(socket_);
  // Pipelined: a plain body, a chunked one and an oversized one whose first
  // 4096 bytes reach the handler.
  sendAll(fd.get(),
          "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
          "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
          "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + big +
          "GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string out = readUntilClosed(fd.get());
  // Content-Length 9 is "7:" plus the seven body bytes.
  EXPECT_NE(out.find("Content-Length: 9\r\n\r\n7:{\"a\":1}"), std::string::npos) << out;
  // The chunked body has no declared length, so the handler reports 0.
  EXPECT_NE(out.find("Content-Length: 7\r\n\r\n0:abcde"), std::string::npos) << out;
  // 4101 is "5000:" plus the 4096 bytes kept. The next answer following directly shows the
  // connection survived the 904 discarded bytes.
  EXPECT_NE(out.find("Content-Length: 4101\r\n\r\n5000:" + std::string(4096, 'a') + "HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\nidle")) << out;
}

TEST_F(HttpServerTest, StreamsBodiesToFiles) {
  start();
  std::string body;
  // About 3 MiB of counters, more than one pipe holds, so the copy splices in several rounds.
  for (size_t i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  UniqueFd fd = connectUnix(socket_);
  sendAll(fd.get(), "PUT /v1/files/big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n");
  // 100 Continue arrives once the handler starts copying, and the body is sent only after it.
  EXPECT_EQ(readUntil(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd.get(), body);
  sendAll(fd.get(), "PUT /v1/files/small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  const std::string out = readUntilClosed(fd.get());
  EXPECT_NE(out.find("\r\n\r\nbig:" + std::to_string(body.size())), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nsmall:5")) << out;
  EXPECT_EQ(testkit::readFile(dir_.join("big")), body);
  EXPECT_EQ(testkit::readFile(dir_.join("small")), "hello");
}

TEST_F(HttpServerTest, SurvivesClientsThatGiveUp) {
  HttpServerOptions options;
  options.readHeaderTimeout = 50ms;
  start(options);
  // Warm up every connection thread so that the descriptor count is stable.
  for (int i = 0; i < 4; ++i) {
    // Successive connections go to the contexts in turn.
    EXPECT_NE(get(socket_, "GET /v1/status HTTP/1.1\r\nConnection: close\r\n\r\n").find("idle"), std::string::npos);
  }
  // Connections of the warm-up may still be closing on the server's side.
  size_t before = openDescriptors();
  // The lowest count over about 100 ms becomes the baseline.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);
    before = std::min(before, openDescriptors());
  }
  {
    // Leaves in the middle of a body.
    UniqueFd fd = connectUnix(socket_);
    // Declares 100000 bytes, sends 1000 and closes, so the handler's copy returns 1000.
    sendAll(fd.get(), "PUT /v1/files/cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
  }
  {
    // Stops in the middle of the header: the server hangs up on it.
    UniqueFd fd = connectUnix(socket_);
    sendAll(fd.get(), "GET /v1/status HTTP/1.1\r\nHo");
    // The 50 ms header timeout expires, and the server closes without an answer.
    EXPECT_EQ(readUntilClosed(fd.get()), "");
  }
  EXPECT_NE(get(socket_, "GET /v1/status HTTP/1.1\r\nConnection: close\r\n\r\n").find("idle"), std::string::npos);
  // The cut upload's handler saw the short body and finished.
  for (int i = 0; i < 10000 && openDescriptors() > before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_LE(openDescriptors(), before);
}

TEST_F(HttpServerTest, ShutsDownGracefully) {
  start();
  UniqueFd idle = connectUnix(socket_);
  UniqueFd busy = connectUnix(socket_);
  sendAll(busy.get(), "POST /v1/wait HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  entered_.wait();
  cancel_();
  // The idle connection is closed; the running request still gets its answer.
  EXPECT_EQ(readUntilClosed(idle.get()), "");
  // serve is still waiting for the busy request.
  EXPECT_FALSE(stopped_);
  release_.count_down();
  const std::string out = readUntilClosed(busy.get());
  // Answers given during the shutdown carry Connection: close.
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("released")) << out;
  stop();
  // A graceful shutdown returns no error and reports no failure.
  EXPECT_FALSE(served_);
  EXPECT_EQ(shutdownError_, "");
}

TEST_F(HttpServerTest, CancelsRequestsThatOutlastTheShutdownLimit) {
  HttpServerOptions options;
  options.shutdownTimeout = 50ms;
  start(options);
  UniqueFd busy = connectUnix(socket_);
  sendAll(busy.get(), "POST /v1/wait HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  entered_.wait();
  stop();
  // The 50 ms limit passes while the handler waits, so the shutdown is forced and reports a
  // deadline error.
  EXPECT_EQ(shutdownError_, "context deadline exceeded");
  // The handler returns once its context is cancelled, but forced requests get no answer and the
  // connection is just closed.
  EXPECT_EQ(readUntilClosed(busy.get()), "");
}

}  // namespace
}  // namespace vx::updater
