// An HTTP/1.1 client for both programs: plain TCP, TLS and Unix sockets,
// total time limits, redirect policy hooks, proxies from the environment,
// bounded or streamed bodies. The networking library stays inside client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace vx::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  // "http://host[:port]/path?query" or "https://...". With `unixSocket` set,
  // the connection goes to that socket and the URL only supplies the target
  // and the Host header ("http://localhost/v1/status").
  std::string url;
  std::string unixSocket;
  std::vector<Header> headers;
  std::string body;
  // Replaces ClientOptions::maxBodyBytes for this request, so one client
  // can fetch documents that have different limits.
  std::optional<uint64_t> maxBodyBytes;
};

struct Response {
  int status = 0;
  // The reason phrase the server sent: "Service Unavailable".
  std::string reason;
  std::vector<Header> headers;
  // The body, unless it was streamed to a sink.
  std::string body;
  // The URL that answered, after redirects.
  std::string url;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct ClientOptions {
  // Total time limit of one call of send()/download(), redirects included;
  // zero means only the context limits it.
  std::chrono::nanoseconds timeout{0};
  // Redirects (301, 302, 303, 307, 308) are followed while this allows:
  // it receives the next URL and the URLs already requested (the first
  // request first) and returns an error to stop. Unset: follow up to 10,
  // then fail with "stopped after 10 redirects".
  std::function<Error(std::string_view next, std::span<const std::string> via)> checkRedirect;
  // Do not follow redirects at all: the 3xx response is returned as is.
  bool noRedirects = false;
  // Use https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY and no_proxy/NO_PROXY
  // (read at every request; see proxy.h). Loopback hosts and Unix sockets
  // never go through a proxy.
  bool proxyFromEnvironment = true;
  // Extra trust anchors (PEM file) on top of the system's default paths
  // (which honour SSL_CERT_FILE and SSL_CERT_DIR, read at the client's first
  // HTTPS request).
  std::string extraCAFile;
  // A body larger than this fails with errBodyTooLarge (in the chain).
  uint64_t maxBodyBytes = std::numeric_limits<uint64_t>::max();
  // Headers larger than this fail the request.
  size_t maxHeaderBytes = 64 * 1024;
};

// In the chain of a failure caused by maxBodyBytes.
const Error& errBodyTooLarge();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request and reads the whole response; any status, 4xx and
  // 5xx included, is a response. Errors name the method and URL the way
  // callers print them, `Get "URL": <cause>`, with the cause in the chain:
  //   dial tcp 127.0.0.1:8080: connect: connection refused
  //   dial unix /run/x.sock: connect: no such file or directory
  //   dial tcp: lookup feed.example: no such host
  //   context deadline exceeded / context canceled (the context's sentinels)
  //   tls: failed to verify certificate: <OpenSSL's reason>
  //   stopped after 10 redirects, or the checkRedirect error (URL = target)
  //   response body too large (errBodyTooLarge)
  //   unexpected EOF
  // A URL that does not parse gives `parse "URL": <reason>`. Passwords in
  // URLs are shown as "xxxxx". Safe to call from several threads at once.
  Result<Response> send(const Context& ctx, const Request& request);
  // Like send(), but a 2xx body is written to `sink` as it arrives instead
  // of being kept (maxBodyBytes still applies). Other statuses keep at most
  // the first 64 KiB of their body; the rest is not read.
  Result<Response> download(const Context& ctx, const Request& request, Writer& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::http
