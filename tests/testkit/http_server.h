// A small HTTP/1.1 server for tests, on 127.0.0.1 (a free port) or on a
// Unix socket, optionally over TLS with a certificate from a throw-away CA.
//
//   vx::testkit::HttpServer server({.tls = true});
//   server.handle("GET", "/feed/latest.json", HttpReply::text(200, "{}"));
//   server.handle("GET", "/old", HttpReply::redirect(302, "/feed/latest.json"));
//   server.handle("GET", "/slow", [](const HttpRequest&) { return HttpReply{.hang = true}; });
//   client options: extraCAFile = server.caFile(); URL: server.url("/old")
//   ... server.requests() lists what arrived, in order.
//
// Routes match the method and the path (without the query) exactly; the
// latest route registered for a pair wins; other requests get 404. Every connection runs on a thread of its own, so
// handlers may block (they must be thread-safe when requests overlap).
// The destructor stops the server: it closes every connection and releases
// hanging replies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::testkit {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/path?query", or a whole URL through a proxy
  std::string path;    // the target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the body with chunked transfer coding instead of a Content-Length.
  bool chunked = false;
  // When non-zero, the body is this many bytes of patternByte(0), (1), ...
  // made while sending (for large downloads; `body` is ignored).
  uint64_t generatedSize = 0;
  // Send nothing and keep the connection open until the server stops.
  bool hang = false;
  // Announce the whole body, send only its first half, then close.
  bool closeMidBody = false;

  static HttpReply text(int status, std::string body);
  // A redirect with a Location header and an empty body.
  static HttpReply redirect(int status, std::string location);
};

// The byte at `offset` of a generated body.
char patternByte(uint64_t offset);

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpServerOptions {
  bool tls = false;
  // Names the TLS certificate is valid for (DNS names or IP addresses).
  std::vector<std::string> tlsNames = {"localhost", "127.0.0.1"};
  // Listen on this Unix socket path instead of 127.0.0.1.
  std::string unixSocket;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void handle(std::string method, std::string path, HttpHandler handler);
  void handle(std::string method, std::string path, HttpReply reply);

  // "http://127.0.0.1:PORT/path" ("https://..." with TLS); on a Unix socket
  // "http://localhost/path".
  std::string url(std::string_view path = "/") const;
  uint16_t port() const;
  // A PEM file holding the CA certificate that signed the server's
  // certificate (TLS only); removed when the server is destroyed.
  const std::string& caFile() const;
  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;

  // Closes the listener and all connections, releases hanging replies and
  // waits for the connection threads. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::testkit
