// The client's only contact with the networking libraries. Each call runs
// its own io_context on the calling thread, one asynchronous operation at a
// time; the context's done-callback posts an abort into that io_context,
// which closes the socket so the pending operation ends at once.
#include "http/client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.h"
#include "http/proxy.h"

namespace vx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;

namespace {

// Size of chunk_, so each body read delivers at most this many bytes, and the initial reservation
// of the header buffer.
constexpr size_t kReadBuffer = 64 * 1024;
// What download() keeps of a body it does not stream.
constexpr uint64_t kKeptErrorBody = 64 * 1024;
// Applies only when options.checkRedirect is unset.
constexpr size_t kDefaultMaxRedirects = 10;
// Sent as User-Agent when the caller gives none, and on every CONNECT to a proxy.
constexpr std::string_view kUserAgent = "vx-http/1";

// Where the trust bundle lives on the common distributions, for builds whose
// OpenSSL only knows its own compiled-in path.
constexpr const char* kBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// ranges::equal returns false for different lengths, so "Host" never matches "Hosts"; equal-length
// strings are compared byte by byte after tolower.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Validates methods and header names: nonempty and made only of letters, digits and the listed
// symbols, so spaces, colons and control bytes are refused.
bool isToken(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// A CR, LF or NUL could end the header line early, so any one of them rejects the value.
bool validHeaderValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Get", "Post": how errors name the method.
std::string methodOp(std::string_view method) {
  // Lower-cases everything, then raises the first letter: "POST" and "post" both give "Post"; an
  // empty method gives an empty string.
  std::string op = lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// 300 and 304 are not among them, so such responses are returned to the caller as they are.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ERR_get_error takes the oldest entry of the thread's OpenSSL error queue; clearing the rest
// keeps stale entries out of later messages.
std::string opensslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A request URL taken apart.
struct Target {
  std::string url;      // as requested, without the fragment
  std::string display;  // for messages: the password replaced
  std::string scheme;   // lower case
  std::string host;     // without brackets
  // Chooses direct address parsing over DNS in resolve, and IP over name checking of the
  // certificate in startTls.
  bool hostIsIp = false;
  // Taken from the URL, else 443 for https and 80 for anything else.
  uint16_t port = 0;
  std::string hostPort;       // for Host and CONNECT: "host[:port]", brackets kept
  std::string requestTarget;  // "/path?query"
};

std::string redacted(std::string_view raw) {
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed || !parsed->has_password()) return std::string(raw);
  urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

// The cause alone; callers add what was being parsed.
Result<Target> parseTarget(std::string_view raw) {
  // Control bytes and DEL fail before parsing, with a message of their own instead of a generic
  // parse error.
  if (std::ranges::any_of(raw, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail(Error::make("net/url: invalid control character in URL"));
  }
  auto parsed = urls::parse_uri(raw);
  if (!parsed) {
    const auto colon = raw.find(':');
    const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                           std::isalpha(static_cast<unsigned char>(raw[0])) &&
                           raw.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
    return fail(Error::make(hasScheme ? "invalid URL" : "missing protocol scheme"));
  }
  urls::url u(*parsed);
  u.remove_fragment();
  Target t;
  t.url = std::string(u.buffer());
  t.display = redacted(t.url);
  t.scheme = lower(u.scheme());
  t.host = u.host_address();
  t.hostIsIp = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  if (u.host_type() == urls::host_type::ipvfuture) return fail(Error::make("invalid URL"));
  if (u.has_port()) {
    const std::string_view p = u.port();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // A port that is empty as in "h:", not all digits, or above 65535 is refused; "h:99999" gives
    // invalid port ":99999" after host.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || value > 65535) {
      return fail(Error::make(fmt::format("invalid port {} after host", quote(":" + std::string(p)))));
    }
    t.port = static_cast<uint16_t>(value);
  } else {
    t.port = t.scheme == "https" ? 443 : 80;
  }
  // Keeps the port only when the URL wrote one, so Host carries no default port.
  t.hostPort = std::string(u.encoded_host_and_port());
  t.requestTarget = std::string(u.encoded_target());
  if (t.requestTarget.empty() || t.requestTarget[0] != '/') t.requestTarget.insert(0, "/");
  return t;
}

// IPv6 addresses are bracketed so the port separator stays unambiguous, as in "[::1]:443".
std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Redirects to another host do not carry the caller's credentials along:
// only the same host and port, or a subdomain of the first request's host.
bool keepsCredentials(const Target& first, const Target& next) {
  if (iequals(first.host, next.host) && first.port == next.port) return true;
  const std::string a = lower(first.host);
  const std::string b = lower(next.host);
  // A subdomain must end in a dot followed by the whole first host: with first host "host.test",
  // "api.host.test" keeps credentials on any port, but "badhost.test" does not.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// What one hop sends.
struct Outgoing {
  // Copied from the request once; run rewrites the method, body and headers between hops, and
  // those changes carry to every later hop.
  std::string method;
  std::vector<Header> headers;
  std::string body;
};

// Shared with the context callback and the resolver thread, which may both
// outlive the exchange: they post into the io_context only while it exists.
struct Link {
  // Guards ioc: posts happen only while holding mu with ioc set.
  std::mutex mu;
  // Points at the exchange's io_context until its destructor sets it back to null.
  asio::io_context* ioc = nullptr;
};

struct Lookup {
  // The fields are written by a handler posted from the resolver thread and read by resolve, both
  // on the io_context's thread, so they need no lock.
  bool done = false;
  int status = 0;
  int sysErrno = 0;
  std::vector<tcp::endpoint> endpoints;
};

}  // namespace

const Error& errBodyTooLarge() {
  // Built once on first use; the same object is returned on every call.
  static const Error err = Error::make("response body too large");
  return err;
}

// Returns the value of the first header whose name matches case-insensitively, or an empty string,
// so an absent header and an empty one look the same.
std::string Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

namespace {

// The TLS settings of one client, made at its first HTTPS request and then
// shared by all its calls.
class TlsSettings {
 public:
  explicit TlsSettings(std::string extraCAFile) : extraCAFile_(std::move(extraCAFile)) {}
  Result<std::shared_ptr<asio::ssl::context>> get();

 private:
  std::string extraCAFile_;
  std::mutex mu_;
  std::shared_ptr<asio::ssl::context> tls_;
};

// Holding mu_ for the whole build makes concurrent first calls share one context; after a failure
// tls_ stays empty, so the next call tries again.
Result<std::shared_ptr<asio::ssl::context>> TlsSettings::get() {
  std::lock_guard lock(mu_);
  if (tls_) return tls_;
  auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = made->native_handle();
  // TLS 1.2 is the lowest version offered, and the peer's certificate must verify.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(native);
  // When neither OpenSSL certificate environment variable is set and its compiled-in bundle file
  // is unreadable, the first readable file of kBundlePaths is loaded instead.
  const bool envSet = std::getenv(X509_get_default_cert_file_env()) || std::getenv(X509_get_default_cert_dir_env());
  if (!envSet && ::access(X509_get_default_cert_file(), R_OK) != 0) {
    for (const char* path : kBundlePaths) {
      if (::access(path, R_OK) == 0) {
        SSL_CTX_load_verify_locations(native, path, nullptr);
        break;
      }
    }
  }
  // Drops errors queued by the default-path loading so that opensslErrorText reports the extra CA
  // file's own failure.
  ERR_clear_error();
  if (!extraCAFile_.empty() && SSL_CTX_load_verify_locations(native, extraCAFile_.c_str(), nullptr) != 1) {
    return fail(errorf("load CA file {}: {}", extraCAFile_, opensslErrorText()));
  }
  tls_ = std::move(made);
  return tls_;
}

// One call of send()/download(): every hop of it runs on this io_context.
class Exchange {
 public:
  // options_ and unixSocket_ are references into the caller's objects, which must outlive the
  // exchange.
  Exchange(const ClientOptions& options, TlsSettings& tls, const Context& ctx, const Request& request)
      : options_(options),
        tls_(tls),
        ctx_(ctx),
        unixSocket_(request.unixSocket),
        maxBodyBytes_(request.maxBodyBytes.value_or(options.maxBodyBytes)) {
    link_->ioc = &ioc_;
    // The done-callback may run on another thread; it only posts abortCurrent into the io_context,
    // which runs it inside a run_one loop on the calling thread.
    registration_ = ctx_.onDone([link = link_, this] {
      std::lock_guard lock(link->mu);
      if (link->ioc) asio::post(*link->ioc, [this] { abortCurrent(); });
    });
    buffer_.reserve(kReadBuffer);
    // chunk_ gets its full size because buffer_body writes body bytes directly into it.
    chunk_.resize(kReadBuffer);
  }

  ~Exchange() {
    registration_.release();
    // Setting ioc to null under the mutex means a done-callback or resolver thread that takes the
    // lock afterwards posts nothing into the io_context being destroyed.
    std::lock_guard lock(link_->mu);
    link_->ioc = nullptr;
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // One request and its response. `follow` says, once the status line and
  // headers are in, that the response is a redirect to follow, whose body is
  // then not read.
  Result<Response> roundTrip(const Target& target, const Outgoing& out, Writer* sink,
                             const std::function<bool(const Response&)>& follow);

 private:
  // Closes whatever socket is in use; runs on the io_context's thread.
  void abortCurrent() {
    // Does nothing between operations, when no Watch is active.
    if (closeCurrent_) closeCurrent_();
  }

  // Makes `socket` the one an abort closes, until the guard ends.
  template <class Socket>
  class Watch {
   public:
    // Saves the closer that was active and installs one for socket, restoring the saved one on
    // destruction, so nested Watches unwind in order. The closer holds socket by reference, so the
    // Watch must end before the socket does; declaring it after the socket in the same scope gives
    // that order.
    Watch(Exchange& ex, Socket& socket) : ex_(ex), previous_(std::move(ex.closeCurrent_)) {
      ex_.closeCurrent_ = [&socket] {
        error_code ignored;
        socket.close(ignored);
      };
    }
    ~Watch() { ex_.closeCurrent_ = std::move(previous_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Exchange& ex_;
    std::function<void()> previous_;
  };

  // Starts one asynchronous operation and runs the io_context until it
  // completes. A context that is already done fails it before it starts.
  template <class Start>
  error_code await(Start&& start) {
    if (ctx_.done()) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    // The handler takes an optional byte count so one completion fits connect, handshake, read and
    // write. It captures locals by reference, which stay valid because the loop below does not
    // return before the handler has run.
    std::forward<Start>(start)([&](error_code ec, std::size_t = 0) {
      result = ec;
      done = true;
    });
    while (!done) ioc_.run_one();
    return result;
  }

  // The cause of a failed operation: the context's error when it ended.
  Error failure(error_code ec, std::string_view action = {}) const;

  Result<std::vector<tcp::endpoint>> resolve(const std::string& host, uint16_t port, bool isIp);
  Result<tcp::socket> dialTcp(const std::string& host, uint16_t port, bool isIp);
  Error connectTunnel(tcp::socket& socket, const Target& target, const Proxy& proxy);
  Error startTls(asio::ssl::stream<tcp::socket>& stream, const Target& target);

  template <class Stream>
  Result<Response> exchangeOver(Stream& stream, const Target& target, const Outgoing& out, const Proxy* httpProxy,
                                Writer* sink, const std::function<bool(const Response&)>& follow);

  const ClientOptions& options_;
  TlsSettings& tls_;
  Context ctx_;
  const std::string& unixSocket_;
  const uint64_t maxBodyBytes_;
  // Concurrency hint 1: the io_context is run only by the thread that called send or download.
  asio::io_context ioc_{1};
  // run_one() blocks for the next handler instead of finding the context
  // out of work between operations.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  DoneRegistration registration_;
  std::function<void()> closeCurrent_;
  beast::flat_buffer buffer_;
  std::vector<char> chunk_;
};

Error Exchange::failure(error_code ec, std::string_view action) const {
  // A context that has ended wins over the socket error its abort caused, so a timeout reports as
  // the context's error rather than as a closed socket.
  if (Error e = ctx_.err()) return e;
  const std::string prefix = action.empty() ? std::string() : std::string(action) + ": ";
  // end_of_stream means the connection closed before any byte of a response; a close in the middle
  // of one maps to "unexpected EOF" below.
  if (ec == bhttp::error::end_of_stream) return Error::make("EOF");
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error::make("unexpected EOF");
  }
  if (ec == bhttp::error::header_limit) {
    return Error::make(fmt::format("server response headers exceeded {} bytes", options_.maxHeaderBytes));
  }
  // Any other error of Beast's HTTP parser shares the category of bad_version and is reported as a
  // malformed response.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return Error::make(fmt::format("malformed HTTP response: {}", ec.message()));
  }
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return Error::make(fmt::format("tls: {}", ec.message()));
  }
  // Only operating-system errors and the fallback carry the action prefix, as in "connect: "
  // followed by the errno text.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    Error cause = errnoError(ec.value());
    return errorf("{}{}", prefix, cause);
  }
  return Error::make(prefix + ec.message());
}

Result<std::vector<tcp::endpoint>> Exchange::resolve(const std::string& host, uint16_t port, bool isIp) {
  // IP literals skip DNS; the host is stored without brackets, so make_address accepts IPv6 text
  // as well.
  if (isIp) {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail(Error::make(fmt::format("invalid IP address {}", quote(host))));
    return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  }
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that
  // is left behind when the context ends first.
  auto lookup = std::make_shared<Lookup>();
  // The thread holds shared copies of link and lookup and its own copy of host, so it may finish
  // after resolve has returned and the exchange is gone.
  std::thread([link = link_, lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // errno is read right after the call, before anything else can change it, for the EAI_SYSTEM
    // case.
    const int sysErrno = errno;
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      // Only IPv4 and IPv6 addresses become endpoints; other families are skipped.
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      endpoints.push_back(ep);
    }
    if (list) ::freeaddrinfo(list);
    std::lock_guard lock(link->mu);
    // A lookup that finishes after the exchange is gone is dropped.
    if (!link->ioc) return;
    asio::post(*link->ioc, [lookup, status, sysErrno, endpoints = std::move(endpoints)]() mutable {
      lookup->status = status;
      lookup->sysErrno = sysErrno;
      lookup->endpoints = std::move(endpoints);
      lookup->done = true;
    });
  }).detach();
  while (!lookup->done && !ctx_.done()) ioc_.run_one();
  // The loop above ends on the posted result or when the context ends, whose done-callback posts
  // an abort that wakes run_one; the context's error then wins over any lookup result.
  if (Error e = ctx_.err()) return fail(e);
  // A successful lookup with no IPv4 or IPv6 address reads the same as an unknown name.
  if (lookup->status == EAI_NONAME || lookup->status == EAI_NODATA ||
      (lookup->status == 0 && lookup->endpoints.empty())) {
    return fail(Error::make(fmt::format("lookup {}: no such host", host)));
  }
  if (lookup->status == EAI_SYSTEM) return fail(errorf("lookup {}: {}", host, errnoError(lookup->sysErrno)));
  // Other resolver failures use gai_strerror's text in lower case.
  if (lookup->status != 0) return fail(Error::make(fmt::format("lookup {}: {}", host, lower(gai_strerror(lookup->status)))));
  return std::move(lookup->endpoints);
}

Result<tcp::socket> Exchange::dialTcp(const std::string& host, uint16_t port, bool isIp) {
  // An error caused by the context ending is returned unwrapped; other lookup errors get the "dial
  // tcp: " prefix.
  auto endpoints = resolve(host, port, isIp);
  if (!endpoints) {
    if (ctx_.done()) return fail(endpoints.error());
    return fail(errorf("dial tcp: {}", endpoints.error()));
  }
  Error first;
  // Tries each resolved address in order and returns the first that connects; if none does, the
  // first address's error is reported, and the context ending stops the loop at once.
  for (const tcp::endpoint& ep : *endpoints) {
    tcp::socket socket(ioc_);
    error_code ec;
    socket.open(ep.protocol(), ec);
    if (!ec) {
      Watch<tcp::socket> watch(*this, socket);
      ec = await([&](auto handler) { socket.async_connect(ep, std::move(handler)); });
    }
    if (!ec) return socket;
    if (ctx_.done()) return fail(ctx_.err());
    if (!first) first = errorf("dial tcp {}: {}", endpointText(ep), failure(ec, "connect"));
  }
  return fail(first);
}

Error Exchange::connectTunnel(tcp::socket& socket, const Target& target, const Proxy& proxy) {
  // Asks the proxy for a tunnel to hostPort, the same "host[:port]" form used in Host.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target.hostPort, 11};
  req.set(bhttp::field::host, target.hostPort);
  req.set(bhttp::field::user_agent, kUserAgent);
  if (!proxy.authorization.empty()) req.set(bhttp::field::proxy_authorization, proxy.authorization);
  Watch<tcp::socket> watch(*this, socket);
  if (error_code ec = await([&](auto handler) { bhttp::async_write(socket, req, std::move(handler)); })) {
    return errorf("proxyconnect tcp: {}", failure(ec, "write"));
  }
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options_.maxHeaderBytes, UINT32_MAX)));
  // With skip set, the parser treats the reply as having no body, so the read stops after the
  // header.
  parser.skip(true);
  beast::flat_buffer buffer;
  if (error_code ec = await([&](auto handler) { bhttp::async_read(socket, buffer, parser, std::move(handler)); })) {
    return errorf("proxyconnect tcp: {}", failure(ec, "read"));
  }
  const auto& res = parser.get();
  // Any status outside 200-299 refuses the tunnel, reported with its code and reason.
  if (res.result_int() < 200 || res.result_int() > 299) {
    return Error::make(fmt::format("proxy refused CONNECT: {} {}", res.result_int(), std::string(res.reason())));
  }
  // Bytes read beyond the reply sit in the local buffer and would never reach the TLS layer, so
  // their presence is an error.
  if (buffer.size() != 0) return Error::make("proxyconnect tcp: unexpected data after CONNECT response");
  return {};
}

Error Exchange::startTls(asio::ssl::stream<tcp::socket>& stream, const Target& target) {
  SSL* ssl = stream.native_handle();
  // An IP target is checked against the certificate's IP addresses and sends no server name; a
  // name is sent as SNI and matched without partial wildcards such as "a*.host.test".
  if (target.hostIsIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return Error::make(fmt::format("tls: invalid IP address {}", quote(target.host)));
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
      return Error::make(fmt::format("tls: invalid server name {}", quote(target.host)));
    }
  }
  Watch<tcp::socket> watch(*this, stream.next_layer());
  error_code ec = await([&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
  if (!ec) return {};
  // A context that ended aborted the handshake, so its error wins.
  if (Error e = ctx_.err()) return e;
  // A failed chain or name check is reported with OpenSSL's verification text, ahead of the
  // generic handshake error.
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    return Error::make(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
  }
  // Cleared so leftover handshake entries do not surface in a later opensslErrorText.
  ERR_clear_error();
  if (ec.category() == asio::error::get_ssl_category()) {
    return Error::make(fmt::format("tls: handshake failed: {}", ec.message()));
  }
  return errorf("tls: handshake failed: {}", failure(ec));
}

Result<Response> Exchange::roundTrip(const Target& target, const Outgoing& out, Writer* sink,
                                     const std::function<bool(const Response&)>& follow) {
  // With unixSocket set, every hop, redirects included, goes to that socket with no proxy and no
  // TLS; the target supplies only Host and the request target.
  if (!unixSocket_.empty()) {
    UnixSocket socket(ioc_);
    error_code ec;
    socket.open(asio::local::stream_protocol(), ec);
    if (!ec) {
      Watch<UnixSocket> watch(*this, socket);
      ec = await([&](auto handler) {
        socket.async_connect(asio::local::stream_protocol::endpoint(unixSocket_), std::move(handler));
      });
    }
    if (ec) {
      if (ctx_.done()) return fail(ctx_.err());
      return fail(errorf("dial unix {}: {}", unixSocket_, failure(ec, "connect")));
    }
    // The connect Watch has ended; this one covers the request and the response.
    Watch<UnixSocket> watch(*this, socket);
    return exchangeOver(socket, target, out, nullptr, sink, follow);
  }

  std::optional<Proxy> proxy;
  if (options_.proxyFromEnvironment) {
    // The proxy is chosen per hop from the environment, so a redirect to another scheme or host
    // may switch proxies.
    auto chosen = proxyFor(ProxyEnv::fromEnvironment(), target.scheme, target.host, target.port);
    if (!chosen) return fail(chosen.error());
    proxy = std::move(*chosen);
  }

  // When proxied, the connection goes to the proxy; whether its host is an IP is found by trying
  // to parse it as an address.
  Result<tcp::socket> socket = [&] {
    if (!proxy) return dialTcp(target.host, target.port, target.hostIsIp);
    error_code notIp;
    asio::ip::make_address(proxy->host, notIp);
    return dialTcp(proxy->host, proxy->port, !notIp);
  }();
  if (!socket) {
    // Dial failures through a proxy get the "proxyconnect tcp: " prefix unless the context has
    // ended.
    if (proxy && !ctx_.done()) return fail(errorf("proxyconnect tcp: {}", socket.error()));
    return fail(socket.error());
  }

  if (target.scheme == "https") {
    // For https through a proxy the tunnel is opened first, and TLS then runs through it to the
    // target itself.
    if (proxy) {
      if (Error e = connectTunnel(*socket, target, *proxy)) return fail(e);
    }
    auto tls = tls_.get();
    if (!tls) return fail(tls.error());
    // The stream takes ownership of the connected socket and uses the client's shared TLS context.
    asio::ssl::stream<tcp::socket> stream(std::move(*socket), **tls);
    if (Error e = startTls(stream, target)) return fail(e);
    Watch<tcp::socket> watch(*this, stream.next_layer());
    return exchangeOver(stream, target, out, nullptr, sink, follow);
  }
  Watch<tcp::socket> watch(*this, *socket);
  // Plain http through a proxy sends the request to the proxy itself, so exchangeOver needs the
  // proxy to write the absolute URL and its credentials.
  return exchangeOver(*socket, target, out, proxy ? &*proxy : nullptr, sink, follow);
}

template <class Stream>
Result<Response> Exchange::exchangeOver(Stream& stream, const Target& target, const Outgoing& out,
                                        const Proxy* httpProxy, Writer* sink,
                                        const std::function<bool(const Response&)>& follow) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(out.method);
  // Through a plain HTTP proxy the request names the whole URL.
  req.target(httpProxy ? fmt::format("{}://{}{}", target.scheme, target.hostPort, target.requestTarget)
                       : target.requestTarget);
  // Host comes from the target unless the caller supplied one, which replaces it; other caller
  // headers are inserted as given, repeats included.
  req.set(bhttp::field::host, target.hostPort);
  bool userAgent = false;
  for (const Header& h : out.headers) {
    if (iequals(h.name, "Host")) {
      req.set(bhttp::field::host, h.value);
      continue;
    }
    userAgent = userAgent || iequals(h.name, "User-Agent");
    req.insert(h.name, h.value);
  }
  // The default User-Agent is added only when no caller header carries one.
  if (!userAgent) req.set(bhttp::field::user_agent, kUserAgent);
  if (httpProxy && !httpProxy->authorization.empty()) {
    req.set(bhttp::field::proxy_authorization, httpProxy->authorization);
  }
  // Each hop asks for the connection to be closed, matching the one connection per round trip that
  // roundTrip opens.
  req.set(bhttp::field::connection, "close");
  req.body() = out.body;
  // prepare_payload sets the length framing from out.body.
  req.prepare_payload();

  if (error_code ec = await([&](auto handler) { bhttp::async_write(stream, req, std::move(handler)); })) {
    return fail(failure(ec, "write"));
  }

  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options_.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // counted below, where the limit depends on the status
  // A HEAD response has no body, whatever its Content-Length says.
  if (iequals(out.method, "HEAD")) parser.skip(true);
  // Nothing left over from an earlier hop may be parsed as part of this response.
  buffer_.clear();
  if (error_code ec = await([&](auto handler) { bhttp::async_read_header(stream, buffer_, parser, std::move(handler)); })) {
    return fail(failure(ec, "read"));
  }

  Response response;
  response.status = static_cast<int>(parser.get().result_int());
  response.reason = std::string(parser.get().reason());
  for (const auto& field : parser.get()) {
    response.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  // A redirect to follow is returned with headers only; its body is never read.
  if (follow(response)) return response;

  // Only a 2xx body reaches the sink; with a sink and another status the body is kept in
  // response.body, cut without error to min(maxBodyBytes_, 64 KiB). Example: a 404 with a
  // 100,000-byte body and a 1 MiB limit keeps the first 65,536 bytes.
  const bool streaming = sink && response.status >= 200 && response.status <= 299;
  // download() keeps only the start of a body it does not stream.
  const bool keepStart = sink && !streaming;
  const uint64_t limit = keepStart ? std::min(maxBodyBytes_, kKeptErrorBody) : maxBodyBytes_;
  // A declared Content-Length above the limit fails before any body byte is read, except when only
  // the start is kept.
  if (const auto length = parser.content_length(); length && *length > limit && !keepStart && !parser.is_done()) {
    return fail(errBodyTooLarge());
  }
  uint64_t total = 0;
  while (!parser.is_done()) {
    // buffer_body writes into the area given and lowers size by the bytes it stored, so the
    // difference computed below is what this read produced.
    parser.get().body().data = chunk_.data();
    parser.get().body().size = chunk_.size();
    error_code ec = await([&](auto handler) { bhttp::async_read(stream, buffer_, parser, std::move(handler)); });
    // need_buffer only means chunk_ is full; the loop hands it back empty for the next read.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(failure(ec, "read"));
    size_t n = chunk_.size() - parser.get().body().size;
    // total never passes limit, so limit - total cannot wrap. Example: limit 10, total 8, n 5: 5 >
    // 2, so a kept body gains two bytes and reading stops, while any other body fails as too
    // large.
    if (n > limit - total) {
      if (!keepStart) return fail(errBodyTooLarge());
      response.body.append(chunk_.data(), static_cast<size_t>(limit - total));
      break;
    }
    total += n;
    if (streaming) {
      // A read can end without body bytes, and nothing is written to the sink for it.
      if (n == 0) continue;
      if (Error e = sink->write(std::string_view(chunk_.data(), n))) return fail(e);
    } else {
      response.body.append(chunk_.data(), n);
    }
  }
  return response;
}

}  // namespace

// Shared by every call of one client: the options are fixed at construction and the TLS context is
// built at the first HTTPS request.
struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)), tls(options.extraCAFile) {}
  Result<Response> run(const Context& parent, const Request& request, Writer* sink);

  const ClientOptions options;
  TlsSettings tls;
};

Result<Response> Client::Impl::run(const Context& parent, const Request& request, Writer* sink) {
  Context ctx = parent;
  CancelFunc cancel;
  // A positive timeout wraps the caller's context in one with a deadline; zero or negative leaves
  // the caller's context as it is.
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    std::tie(ctx, cancel) = withTimeout(parent, std::chrono::duration_cast<Clock::duration>(options.timeout));
  }
  // Runs cancel on every return path, including returns from inside the try block.
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancelOnExit{cancel};

  auto parsed = parseTarget(request.url);
  // The request URL is quoted with its password replaced, even in parse errors.
  if (!parsed) return fail(errorf("parse {}: {}", quote(redacted(request.url)), parsed.error()));
  const std::string op = methodOp(request.method);
  Target target = std::move(*parsed);
  auto failAt = [&](const Target& t, const Error& cause) { return fail(errorf("{} {}: {}", op, quote(t.display), cause)); };

  // Method and header checks run once; later hops reuse the same headers, only removing some.
  if (!isToken(request.method)) return failAt(target, Error::make(fmt::format("invalid method {}", quote(request.method))));
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return failAt(target, Error::make(fmt::format("invalid header field name {}", quote(h.name))));
    if (!validHeaderValue(h.value)) {
      return failAt(target, Error::make(fmt::format("invalid header field value for {}", quote(h.name))));
    }
  }

  Outgoing out{request.method, request.headers, request.body};
  // Credential checks compare every hop with the first request's host, not with the hop just
  // before.
  const Target first = target;
  std::vector<std::string> via;
  try {
    // One Exchange serves every hop, so all share one io_context, one context deadline and the
    // Unix socket setting.
    Exchange exchange(options, tls, ctx, request);
    for (;;) {
      // Scheme and host are checked on each hop because a redirect may change them.
      if (target.scheme != "http" && target.scheme != "https") {
        return failAt(target, Error::make(fmt::format("unsupported protocol scheme {}", quote(target.scheme))));
      }
      if (target.host.empty()) return failAt(target, Error::make("http: no Host in request URL"));

      // The same predicate decides inside roundTrip whether to skip the body and here whether to
      // follow, so the two never disagree.
      auto willFollow = [&](const Response& r) {
        return !options.noRedirects && isRedirect(r.status) && !r.header("Location").empty();
      };
      auto response = exchange.roundTrip(target, out, sink, willFollow);
      if (!response) return failAt(target, response.error());
      if (!willFollow(*response)) {
        response->url = target.url;
        return response;
      }
      // via lists the URLs of the hops already taken and is what checkRedirect sees.
      via.push_back(target.url);

      const std::string location = response->header("Location");
      auto ref = urls::parse_uri_reference(location);
      urls::url resolved;
      if (!ref || !urls::resolve(urls::url_view(target.url), *ref, resolved)) {
        return failAt(target, Error::make(fmt::format("failed to parse Location header {}", quote(location))));
      }
      resolved.remove_fragment();
      auto next = parseTarget(resolved.buffer());
      if (!next) {
        return failAt(target,
                      errorf("failed to parse Location header {}: {}", quote(redacted(location)), next.error()));
      }
      Error refused;
      if (options.checkRedirect) {
        refused = options.checkRedirect(next->url, via);
      } else if (via.size() >= kDefaultMaxRedirects) {
        // via already counts the current hop, so the tenth redirect response is refused and at
        // most nine are followed.
        refused = Error::make(fmt::format("stopped after {} redirects", kDefaultMaxRedirects));
      }
      // A refusal is reported against the URL that would have been requested next.
      if (refused) return failAt(*next, refused);

      const int status = response->status;
      // 301, 302 and 303 turn any method other than GET and HEAD into GET and drop the body with
      // its framing headers; 307 and 308 keep method, body and headers.
      if (status == 301 || status == 302 || status == 303) {
        if (!iequals(out.method, "GET") && !iequals(out.method, "HEAD")) out.method = "GET";
        out.body.clear();
        std::erase_if(out.headers, [](const Header& h) {
          return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length") ||
                 iequals(h.name, "Transfer-Encoding");
        });
      }
      // Credential headers removed here stay removed for every later hop, even one that returns to
      // the first host.
      if (!keepsCredentials(first, *next)) {
        std::erase_if(out.headers, [](const Header& h) {
          return iequals(h.name, "Authorization") || iequals(h.name, "Www-Authenticate") ||
                 iequals(h.name, "Cookie") || iequals(h.name, "Cookie2");
        });
      }
      target = std::move(*next);
    }
  } catch (const std::exception& e) {
    // Exceptions thrown by the networking libraries during any hop become an error of the usual
    // shape, naming the current target.
    return failAt(target, Error::make(e.what()));
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// send keeps the whole body in the response, failing with errBodyTooLarge beyond maxBodyBytes.
Result<Response> Client::send(const Context& ctx, const Request& request) { return impl_->run(ctx, request, nullptr); }

// download writes a 2xx body to sink as it arrives, leaving response.body empty; other statuses
// keep the start of their body in response.body.
Result<Response> Client::download(const Context& ctx, const Request& request, Writer& sink) {
  return impl_->run(ctx, request, &sink);
}

}  // namespace vx::http
