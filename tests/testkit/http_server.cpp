/*
 * Runs a local HTTP or HTTPS test server on a loopback TCP port or a Unix socket, with one
 * accepting thread and one thread per connection. Tests register routes that map a method and path
 * to a handler or a fixed reply. Each request is parsed with Beast, recorded, dispatched and
 * answered through hand-written HTTP/1.1 framing, which can send generated pattern bodies, chunked
 * or truncated bodies, or no reply at all. For TLS it creates a throwaway CA and leaf and writes
 * the CA to a PEM file for clients. One mutex guards the routes, recorded requests, open sockets,
 * connection threads and the stopping flag.
 */
#include "tests/testkit/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/testkit/temp_dir.h"

namespace vx::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

// Bodies are written in pieces of at most this many bytes.
constexpr size_t kPiece = 64 * 1024;
// Generated bodies cycle through 23 letters, 'a' to 'w'.
constexpr uint64_t kPatternPeriod = 23;

// ASCII case-insensitive comparison, used for header names.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Setup failures throw, so a server that cannot be built fails the test at construction.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTP server: ") + what);
}

// The certificates of one TLS server: a CA and a leaf it signed.
struct Certificates {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> ca{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> leafKey{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> leaf{nullptr, X509_free};
};

// Builds the extension from OpenSSL's text syntax, with the issuer and subject as context, so
// values such as "hash" and "keyid" can be derived from the certificates.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3, which is needed for extensions. The certificate is valid from
// one hour ago to seven days ahead. The caller sets the issuer and signs it.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

Certificates makeCertificates(const std::vector<std::string>& names) {
  Certificates c;
  c.caKey.reset(EVP_EC_gen("P-256"));
  c.leafKey.reset(EVP_EC_gen("P-256"));
  check(c.caKey && c.leafKey, "key generation");

  c.ca.reset(newCertificate(c.caKey.get(), "vx test CA", 1));
  X509_set_issuer_name(c.ca.get(), X509_get_subject_name(c.ca.get()));
  addExtension(c.ca.get(), c.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c.ca.get(), c.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(c.ca.get(), c.ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(c.ca.get(), c.caKey.get(), EVP_sha256()) > 0, "CA signature");

  c.leaf.reset(newCertificate(c.leafKey.get(), names.empty() ? "server" : names.front(), 2));
  X509_set_issuer_name(c.leaf.get(), X509_get_subject_name(c.ca.get()));
  std::string san;
  for (const std::string& name : names) {
    const bool ip = name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
  }
  addExtension(c.leaf.get(), c.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c.leaf.get(), c.ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(c.leaf.get(), c.ca.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) addExtension(c.leaf.get(), c.ca.get(), NID_subject_alt_name, san);
  addExtension(c.leaf.get(), c.ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(c.leaf.get(), c.caKey.get(), EVP_sha256()) > 0, "leaf signature");
  return c;
}

// Status text from Beast's table, such as "Not Found" for 404.
std::string reasonPhrase(int status) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

}  // namespace

// Case-insensitive; returns the first matching header, and an absent header reads as an empty
// string.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

// No body is set, so writeReply sends a Content-Length of 0 along with the Location header.
HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// Byte of a generated body at a given offset: offset 25 gives 'c'. Tests can rebuild the expected
// content with the same function.
char patternByte(uint64_t offset) { return static_cast<char>('a' + offset % kPatternPeriod); }

struct HttpServer::Impl {
  HttpServerOptions options;
  asio::io_context ioc;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<local::acceptor> unixAcceptor;
  std::optional<asio::ssl::context> tls;
  std::optional<TempDir> caDir;
  std::string caFile;
  uint16_t port = 0;
  // Self-pipe: stop() writes one byte to it to wake the accept thread's poll.
  int wakeFds[2] = {-1, -1};
  std::thread acceptThread;

  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  struct Connection {
    std::thread thread;
    // Set as the connection thread's last step, so startConnection can join that thread without
    // waiting.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<HttpRequest> received;
  // Descriptors of live connections, so stop() can shut them down and unblock their reads.
  std::set<int> openFds;
  std::vector<Connection> connections;

  void acceptLoop();
  template <class Socket>
  void startConnection(Socket socket);
  template <class Stream>
  void serve(Stream& stream);
  template <class Stream>
  bool writeReply(Stream& stream, const HttpReply& reply, bool headRequest, bool keepAlive);
  HttpReply dispatch(const HttpRequest& request);
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  check(::pipe2(s.wakeFds, O_CLOEXEC) == 0, "pipe");
  if (s.options.unixSocket.empty()) {
    s.tcpAcceptor.emplace(s.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.port = s.tcpAcceptor->local_endpoint().port();
  } else {
    ::unlink(s.options.unixSocket.c_str());
    s.unixAcceptor.emplace(s.ioc, local::endpoint(s.options.unixSocket));
  }
  if (s.options.tls) {
    Certificates certs = makeCertificates(s.options.tlsNames);
    s.tls.emplace(asio::ssl::context::tls_server);
    check(SSL_CTX_use_certificate(s.tls->native_handle(), certs.leaf.get()) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(s.tls->native_handle(), certs.leafKey.get()) == 1, "use key");
    s.caDir.emplace();
    s.caFile = s.caDir->join("ca.pem");
    FILE* out = std::fopen(s.caFile.c_str(), "w");
    check(out != nullptr, "write CA file");
    PEM_write_X509(out, certs.ca.get());
    std::fclose(out);
  }
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
}

HttpServer::~HttpServer() { stop(); }

// A second call returns at once because of the stopping flag. The order is: mark stopping and shut
// down open sockets, wake handlers held by a hang reply, wake and join the accept loop, shut down
// sockets accepted meanwhile, join every connection thread, then close the listeners and the pipe.
void HttpServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    for (int fd : s.openFds) ::shutdown(fd, SHUT_RDWR);
  }
  s.stopped.notify_all();
  // The result is ignored.
  [[maybe_unused]] auto n = ::write(s.wakeFds[1], "x", 1);
  s.acceptThread.join();
  {
    // Connections accepted before the accept loop ended.
    std::lock_guard lock(s.mu);
    for (int fd : s.openFds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& c : s.connections) c.thread.join();
  s.connections.clear();
  error_code ignored;
  if (s.tcpAcceptor) s.tcpAcceptor->close(ignored);
  if (s.unixAcceptor) {
    s.unixAcceptor->close(ignored);
    ::unlink(s.options.unixSocket.c_str());
  }
  ::close(s.wakeFds[0]);
  ::close(s.wakeFds[1]);
}

// Later registrations win over earlier ones for the same method and path, because dispatch keeps
// the last match.
void HttpServer::handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

// Every matching request gets a copy of the same reply.
void HttpServer::handle(std::string method, std::string path, HttpReply reply) {
  handle(std::move(method), std::move(path), [reply](const HttpRequest&) { return reply; });
}

std::string HttpServer::url(std::string_view path) const {
  if (!impl_->options.unixSocket.empty()) return "http://localhost" + std::string(path);
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

// Returns 0 when serving on a Unix socket.
uint16_t HttpServer::port() const { return impl_->port; }

const std::string& HttpServer::caFile() const { return impl_->caFile; }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// Blocks in poll on the listening socket and the wake pipe, not in accept, so stop() can end the
// loop. A failed poll, for example one interrupted by a signal, is retried, and a failed accept is
// skipped.
void HttpServer::Impl::acceptLoop() {
  const int listenFd = tcpAcceptor ? tcpAcceptor->native_handle() : unixAcceptor->native_handle();
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    error_code ec;
    if (tcpAcceptor) {
      tcp::socket socket(ioc);
      tcpAcceptor->accept(socket, ec);
      if (!ec) startConnection(std::move(socket));
    } else {
      local::socket socket(ioc);
      unixAcceptor->accept(socket, ec);
      if (!ec) startConnection(std::move(socket));
    }
  }
}

// Reaps the threads of finished connections first, so the list does not grow over a long test. The
// fd is registered before the thread starts, so stop() can reach it. The thread removes it under
// the lock before closing the socket, so stop() never shuts down a descriptor number that has been
// reused. With TLS, a failed handshake closes the connection without serving it.
template <class Socket>
void HttpServer::Impl::startConnection(Socket socket) {
  std::lock_guard lock(mu);
  std::erase_if(connections, [](Connection& c) {
    if (!c.finished->load()) return false;
    c.thread.join();
    return true;
  });
  const int fd = socket.native_handle();
  openFds.insert(fd);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, finished, fd, socket = std::move(socket)]() mutable {
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      if (tls) {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(socket);
      }
    } else {
      serve(socket);
    }
    {
      std::lock_guard inner(mu);
      openFds.erase(fd);
    }
    error_code ignored;
    socket.close(ignored);
    finished->store(true);
  });
  connections.push_back({std::move(thread), std::move(finished)});
}

// Copies the handler out under the lock and calls it without the lock, so a handler may itself
// call requests() or handle(). The last matching route wins, and no match gives a 404 text reply.
HttpReply HttpServer::Impl::dispatch(const HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mu);
    for (const Route& r : routes) {
      if (r.method == request.method && r.path == request.path) handler = r.handler;
    }
  }
  if (!handler) return HttpReply::text(404, "404 page not found\n");
  return handler(request);
}

// One buffer is kept across requests, so bytes of a pipelined next request that arrive with the
// previous one are not lost. Each request is recorded before dispatch, so requests() also lists
// requests whose reply hangs. A hang reply holds the connection unanswered until stop(). The loop
// ends on a read error, a failed write, or a request without keep-alive.
template <class Stream>
void HttpServer::Impl::serve(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Request bodies may be at most 64 MiB.
    parser.body_limit(64 * 1024 * 1024);
    error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    HttpRequest request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    // "/a/b?x=1" gives the path "/a/b".
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : msg) request.headers.emplace_back(field.name_string(), field.value());
    request.body = msg.body();
    {
      std::lock_guard lock(mu);
      received.push_back(request);
    }
    const HttpReply reply = dispatch(request);
    if (reply.hang) {
      std::unique_lock lock(mu);
      stopped.wait(lock, [this] { return stopping; });
      return;
    }
    const bool keepAlive = msg.keep_alive();
    if (!writeReply(stream, reply, request.method == "HEAD", keepAlive) || !keepAlive) return;
  }
}

// If the handler's headers carry neither Content-Length nor Transfer-Encoding, it adds chunked
// encoding or a Content-Length of body or generatedSize. Statuses 1xx, 204 and 304 get neither
// header and no body. A HEAD request gets the headers for the full body but no body. Returns false
// when the connection must close.
template <class Stream>
bool HttpServer::Impl::writeReply(Stream& stream, const HttpReply& reply, bool headRequest, bool keepAlive) {
  error_code ec;
  auto send = [&](std::string_view data) {
    if (!ec && !data.empty()) asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  };
  const bool noBody = reply.status < 200 || reply.status == 204 || reply.status == 304;
  const uint64_t size = reply.generatedSize ? reply.generatedSize : reply.body.size();
  bool framed = false;
  std::string lines = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    lines += name + ": " + value + "\r\n";
    framed = framed || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
  }
  if (!framed && !noBody) {
    lines += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(size) + "\r\n";
  }
  if (!keepAlive) lines += "Connection: close\r\n";
  lines += "\r\n";
  if (!send(lines)) return false;
  if (headRequest || noBody) return true;

  // closeMidBody sends only the first half of the body, then returns false, so the connection
  // closes without the final chunk. Example: a size of 1001 sends 500 bytes.
  const uint64_t end = reply.closeMidBody ? size / 2 : size;
  // The pattern repeats every kPatternPeriod bytes: one buffer serves every piece.
  static const std::string pattern = [] {
    // The buffer is kPiece + kPatternPeriod bytes long, so a piece of up to kPiece bytes that
    // starts at any phase below 23 stays inside it.
    std::string p(kPiece + kPatternPeriod, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = patternByte(i);
    return p;
  }();
  for (uint64_t offset = 0; offset < end;) {
    // Example: a 150000-byte body goes out as pieces of 65536, 65536 and 18928 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, end - offset));
    // A generated piece starts at the phase of its offset. Offset 65536 has 65536 % 23 = 9, so the
    // piece starts with 'j', just as patternByte(65536) does.
    const std::string_view piece = reply.generatedSize
                                       ? std::string_view(pattern).substr(offset % kPatternPeriod, n)
                                       : std::string_view(reply.body).substr(offset, n);
    char chunkHead[32];
    // Chunk size in hex: 65536 gives "10000".
    std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", n);
    if (reply.chunked && !send(chunkHead)) return false;
    if (!send(piece)) return false;
    if (reply.chunked && !send("\r\n")) return false;
    offset += n;
  }
  if (reply.closeMidBody) return false;
  // The zero-length chunk ends a chunked body.
  if (reply.chunked && !send("0\r\n\r\n")) return false;
  return true;
}

}  // namespace vx::testkit
