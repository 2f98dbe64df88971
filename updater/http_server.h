// The HTTP/1.1 server of the update service's API on a listening Unix socket.
// Routes are matched by method and path ("/v1/offline-bundles/{version}");
// unknown paths get 404, known paths with another method 405. The
// networking library stays inside http_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fs.h"

namespace vx::updater {

// The request body for handlers that stream it. Only bodies with a declared
// Content-Length can be streamed.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Moves up to `limit` bytes of the body into the descriptor and returns the
  // count; a count below what was declared means the client stopped sending.
  virtual Result<uint64_t> copyTo(int fd, uint64_t limit) = 0;
};

struct HttpRequest {
  std::string method;
  std::string path;
  // The value of the route's "{...}" segment, percent-decoded.
  std::string param;
  // The declared Content-Length; absent for chunked or undeclared bodies.
  std::optional<uint64_t> contentLength;
  // Ends when the server is forced down.
  Context ctx = Context::background();
  // Body of buffered routes: at most the route's limit of leading bytes.
  std::string body;
  // Body of streaming routes.
  BodyStream* stream = nullptr;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

enum class RouteKind {
  // Quick work: runs on the connection's task with the body read in advance.
  buffered,
  // Work that waits on the network: runs on a task of its own, body read in advance.
  blocking,
  // Reads the body itself through HttpRequest::stream, on a task of its own.
  streaming,
};

struct Route {
  std::string method;
  std::string pattern;
  RouteKind kind = RouteKind::buffered;
  std::function<HttpResponse(HttpRequest&)> handler;
};

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  // A streamed body that sends nothing for this long is abandoned.
  std::chrono::milliseconds bodyIdleTimeout{60000};
  std::chrono::milliseconds shutdownTimeout{10000};
  // Leading body bytes kept for buffered and blocking routes.
  size_t bufferedBodyLimit = 4096;
  size_t maxHeaderBytes = 64 * 1024;
  unsigned threads = 2;
};

// Called when the graceful shutdown ran out of time.
using ShutdownFailure = std::function<void(const Error&)>;

class HttpServer {
 public:
  HttpServer(std::vector<Route> routes, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts on `listener` until `ctx` is done, then stops accepting, closes
  // idle connections and lets running requests finish within the shutdown
  // limit; after that, remaining connections are closed and the contexts of
  // their requests cancelled. Returns once every request task has ended.
  Error serve(const Context& ctx, UniqueFd listener, const ShutdownFailure& onShutdownFailure = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::updater
