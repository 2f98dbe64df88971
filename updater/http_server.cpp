/*
 * Serves HTTP/1.1 on an already listening Unix socket with Boost.Beast coroutines, spread over one
 * io_context per thread. The accept loop on the first context hands each socket to the next
 * context in turn. A session coroutine there reads headers, matches routes and calls the handler
 * either inline or on a detached thread, writing one answer per request. The connection set, the
 * shutdown flags, the shutdown timer and the handler thread count are shared state, guarded by mu
 * or kept in atomics. When the caller's context ends, beginShutdown closes idle connections and
 * arms a timer whose expiry calls forceShutdown.
 */
#include "updater/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace vx::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy>;
// Makes awaited operations return their error code in a tuple instead of throwing, so each step
// can test ec and decide whether to close.
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Body bytes read and thrown away after a handler answered before the end
// of a body, so that the connection can serve another request.
constexpr size_t maxDiscardedBody = 256 * 1024;
// Interim answer for clients that sent Expect: 100-continue; it is written raw, outside Beast's
// serializer, just before the body is read.
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A route pattern split into segments; "{name}" segments match any one segment.
struct CompiledRoute {
  // Points into Impl::routes, which is filled once in the constructor and never changed
  // afterwards, so the pointer stays valid for the server's life.
  const Route* route;
  std::vector<std::string> segments;
};

// Splits the path after its first character, which match has checked is '/', and keeps empty
// segments. "/v1/files/a" gives {"v1","files","a"}, "/" gives {""} and "/a/" gives {"a",""}, so a
// trailing slash changes the segment count and cannot match a pattern without one.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Returns the value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and returns nullopt when a '%' is not followed by two hex digits, as in "%2"
// or "%zz". The byte is hi*16+lo, so "%2f" gives 2*16+15 = 47. A '+' is left as it is.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Indexes i+1 and i+2 must lie inside the string, so a '%' among the last two characters
    // fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

HttpResponse plainText(int status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

// Waits until `fd` is ready for `events`, the context ends or the timeout passes.
Error waitFd(const Context& ctx, int fd, short events, std::chrono::milliseconds timeout) {
  // The second entry watches the context's descriptor, so a cancelled request wakes the wait at
  // once instead of after the timeout.
  pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    // A signal restarts the wait with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathErrorFromErrno("poll", "connection");
    // No ready descriptor means the peer made no progress for the whole timeout.
    if (n == 0) return Error::make("request body stalled");
    // Tested before the socket, so an ended context wins even when the socket is ready too.
    if (fds[1].revents) return ctx.err();
    return {};
  }
}

// Shared by the session coroutine, the shutdown tasks and ConnectionBody; it stays in
// Impl::connections until its session calls remove.
struct Connection {
  // The buffer holds a whole header and what arrived with it.
  Connection(Local::socket socket, size_t maxHeaderBytes)
      : stream(std::move(socket)), buffer(maxHeaderBytes + 16 * 1024) {}
  // basic_stream times each operation through expires_after, and every timed step resets it with
  // expires_never afterwards.
  Stream stream;
  // Bytes read past the header stay here. They are the first body bytes that ConnectionBody and
  // the Beast parsers consume, and anything beyond the body belongs to the next pipelined request.
  beast::flat_buffer buffer;
  // Waiting for the first byte of a request: the shutdown closes such connections.
  std::atomic<bool> idle = true;
  // A handler thread uses the socket: nobody else may close it.
  std::atomic<bool> onThread = false;
};

// Streams a Content-Length body from the connection: first the bytes that
// arrived with the header, then straight from the socket.
class ConnectionBody final : public BodyStream {
 public:
  // Refers to the connection without owning it; serveRequest keeps the body on its frame only
  // while the handler runs.
  ConnectionBody(Connection& conn, uint64_t declared, bool expectContinue, const Context& ctx,
                 std::chrono::milliseconds idleTimeout)
      : conn_(conn), remaining_(declared), expectContinue_(expectContinue), ctx_(ctx), idleTimeout_(idleTimeout) {}

  // Declared bytes not yet passed on; serveRequest reads it after the handler returns to decide
  // whether the connection can be reused.
  uint64_t remaining() const { return remaining_; }

  // Trace: with 100000 declared, 1000 bytes already buffered and a limit of 100000, it copies the
  // 1000 from the buffer, then asks spliceFromSocket for 99000. want never exceeds remaining_, so
  // buffered bytes of a pipelined next request are left alone. A count below want means the client
  // closed early.
  Result<uint64_t> copyTo(int fd, uint64_t limit) override {
    // The continue line goes out only on the first call, when the handler actually asks for the
    // body.
    if (Error err = sendContinue()) return fail(err);
    uint64_t copied = 0;
    const uint64_t want = std::min(limit, remaining_);
    // Bytes read together with the header.
    while (copied < want && conn_.buffer.size() > 0) {
      const auto data = conn_.buffer.data();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want - copied, data.size()));
      if (Error err = writeAll(fd, static_cast<const char*>(data.data()), n)) return fail(err);
      conn_.buffer.consume(n);
      copied += n;
      remaining_ -= n;
    }
    if (copied == want) return copied;
    Result<uint64_t> rest = spliceFromSocket(fd, want - copied);
    if (!rest) return rest;
    return copied + *rest;
  }

 private:
  // Uses plain send on the native descriptor because the handler runs on its own thread and cannot
  // await on the stream. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  Error sendContinue() {
    if (!expectContinue_) return {};
    expectContinue_ = false;
    const int sock = conn_.stream.socket().native_handle();
    std::string_view pending = continueLine;
    while (!pending.empty()) {
      const ssize_t n = ::send(sock, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (Error err = waitFd(ctx_, sock, POLLOUT, idleTimeout_)) return err;
      } else {
        return pathErrorFromErrno("write", "connection");
      }
    }
    return {};
  }

  // Writes the whole range, retrying after signals and partial writes; any other error stops it
  // with that errno.
  static Error writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError(errno);
      data += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  // Moves up to `want` bytes from the socket into `fd` through a pipe, so the
  // data never passes through our memory; falls back to read and write where
  // the kernel cannot splice.
  Result<uint64_t> spliceFromSocket(int fd, uint64_t want) {
    const int sock = conn_.stream.socket().native_handle();
    int pipeFds[2];
    // Without a pipe there is nothing to splice through, so it copies through user memory instead.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return readWrite(fd, want);
    UniqueFd pipeRead(pipeFds[0]);
    UniqueFd pipeWrite(pipeFds[1]);
    // Asks for a 1 MiB pipe so each splice can move more; if the kernel refuses, it uses the
    // current size, and 65536 as a last resort.
    int pipeSize = ::fcntl(pipeWrite.get(), F_SETPIPE_SZ, 1 << 20);
    if (pipeSize <= 0) pipeSize = ::fcntl(pipeWrite.get(), F_GETPIPE_SZ);
    if (pipeSize <= 0) pipeSize = 65536;

    uint64_t copied = 0;
    while (copied < want) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - copied, static_cast<uint64_t>(pipeSize)));
      // SPLICE_F_NONBLOCK keeps the call from blocking on the pipe. A socket with nothing to read
      // gives EAGAIN, and waitFd then also watches for cancellation and the body idle timeout.
      const ssize_t n = ::splice(sock, nullptr, pipeWrite.get(), nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      // Zero means the client closed the connection, which ends the copy with a short count.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (Error err = waitFd(ctx_, sock, POLLIN, idleTimeout_)) return fail(err);
          continue;
        }
        // The fallback is taken only before any byte has moved, so switching neither loses nor
        // repeats data.
        if ((errno == EINVAL || errno == ENOSYS) && copied == 0) return readWrite(fd, want);
        return fail(errnoError(errno));
      }
      size_t inPipe = static_cast<size_t>(n);
      // Drains all that was just put in the pipe into the target before the next read, so the pipe
      // never holds more than one chunk.
      while (inPipe > 0) {
        const ssize_t m = ::splice(pipeRead.get(), nullptr, fd, nullptr, inPipe, SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR) continue;
        // A zero-byte splice out of a nonempty pipe counts as an I/O error.
        if (m <= 0) return fail(errnoError(m < 0 ? errno : EIO));
        inPipe -= static_cast<size_t>(m);
      }
      copied += static_cast<uint64_t>(n);
      remaining_ -= static_cast<uint64_t>(n);
    }
    return copied;
  }

  // Same contract as spliceFromSocket, moving at most 256 KiB per recv through a heap buffer.
  Result<uint64_t> readWrite(int fd, uint64_t want) {
    const int sock = conn_.stream.socket().native_handle();
    constexpr size_t bufferSize = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[bufferSize]);
    uint64_t copied = 0;
    while (copied < want) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - copied, bufferSize));
      const ssize_t n = ::recv(sock, buf.get(), chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (Error err = waitFd(ctx_, sock, POLLIN, idleTimeout_)) return fail(err);
          continue;
        }
        return fail(errnoError(errno));
      }
      if (Error err = writeAll(fd, buf.get(), static_cast<size_t>(n))) return fail(err);
      copied += static_cast<uint64_t>(n);
      remaining_ -= static_cast<uint64_t>(n);
    }
    return copied;
  }

  Connection& conn_;
  uint64_t remaining_;
  bool expectContinue_;
  Context ctx_;
  std::chrono::milliseconds idleTimeout_;
};

}  // namespace

// Holds the routing table, the io contexts and all shutdown state of one serve call; serve sets up
// the contexts and tears them down at its end.
struct HttpServer::Impl {
  Impl(std::vector<Route> r, HttpServerOptions o) : routes(std::move(r)), options(o) {
    // Patterns are split the same way as request paths, so match can compare them segment by
    // segment.
    for (const Route& route : routes) compiled.push_back({&route, splitPath(route.pattern)});
  }

  std::vector<Route> routes;
  std::vector<CompiledRoute> compiled;
  HttpServerOptions options;

  // One io context per thread; a connection lives on one of them, so its
  // work needs no strand. The first also accepts and runs the shutdown.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Keeps each context's run from returning while it has no work; serve clears these at shutdown
  // so each context ends with its last connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Round-robin index used only by acceptLoop, which runs on the first context, so it needs no
  // lock.
  size_t nextContext = 0;
  // Given to each HttpRequest; forceShutdown and the end of serve cancel it through
  // cancelRequests.
  Context requestCtx = Context::background();
  CancelFunc cancelRequests;

  std::mutex mu;
  // Owning references that keep each Connection alive until its session removes it; the shutdown
  // walks this set.
  std::set<std::shared_ptr<Connection>> connections;
  // Set once each; connections read them without the mutex. A connection
  // marks itself idle before it tests shuttingDown, and the shutdown sets
  // shuttingDown before it looks for idle connections, so that one of the
  // two always sees the other.
  std::atomic<bool> shuttingDown = false;
  // Set by forceShutdown; a request whose handler returns after it gets no answer, and its
  // connection closes.
  std::atomic<bool> forced = false;
  // Lives on the first context; beginShutdown creates it only when connections remain.
  std::unique_ptr<asio::steady_timer> shutdownTimer;
  // Handler threads still running; serve() waits for them.
  int threadsRunning = 0;
  std::condition_variable threadsDone;
  ShutdownFailure onShutdownFailure;

  // Matches the path; a path that exists for other methods gives 405.
  std::optional<HttpResponse> match(std::string_view method, std::string_view path, const Route*& found,
                                    std::string& param) const {
    // On a match it returns nullopt with found and param set; otherwise it returns the 404 or 405
    // response to send. For pattern "/v1/files/{name}" and path "/v1/files/a%20b", found is that
    // route and param is "a b".
    found = nullptr;
    if (path.empty() || path.front() != '/') return plainText(404, "404 page not found\n");
    const std::vector<std::string> segments = splitPath(path);
    std::vector<std::string> allowed;
    for (const CompiledRoute& c : compiled) {
      if (c.segments.size() != segments.size()) continue;
      std::string value;
      bool ok = true;
      for (size_t i = 0; i < segments.size() && ok; ++i) {
        const std::string& want = c.segments[i];
        // A "{name}" segment matches any segment that decodes to a nonempty value; "{}" is too
        // short and is compared literally. The value of the last such segment is kept.
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
          std::optional<std::string> decoded = percentDecode(segments[i]);
          ok = decoded && !decoded->empty();
          if (ok) value = std::move(*decoded);
        } else {
          ok = want == segments[i];
        }
      }
      if (!ok) continue;
      // Routes are tried in the order given, so the first matching route for the method wins.
      if (c.route->method == method) {
        found = c.route;
        param = std::move(value);
        return std::nullopt;
      }
      // Only tells 405 from 404; the text of the Allow header comes from allowedList.
      allowed.push_back(c.route->method);
    }
    if (allowed.empty()) return plainText(404, "404 page not found\n");
    return plainText(405, "Method Not Allowed\n");
  }


  // Called by a session when it ends. During shutdown, removing the last connection cancels the
  // timer, so forceShutdown does not run and the first context can run out of work.
  void remove(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu);
    connections.erase(conn);
    if (shuttingDown && connections.empty() && shutdownTimer) {
      // The timer belongs to the first context: cancel it there.
      asio::post(*contexts.front(), [this] { shutdownTimer->cancel(); });
    }
  }

  // Errors are ignored because the socket may already be shut down or closed. Callers run it on
  // the connection's own context, since an Asio socket is not shared across threads.
  static void closeSocket(Connection& conn) {
    boost::system::error_code ec;
    conn.stream.socket().shutdown(Local::socket::shutdown_both, ec);
    conn.stream.socket().close(ec);
  }

  // Runs on the io context after the serving context ended.
  void beginShutdown() {
    std::vector<std::shared_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu);
      // exchange makes any later call return at once; setting it under mu orders it against the
      // check in acceptLoop, so no accepted connection is missed.
      if (shuttingDown.exchange(true)) return;
      for (const auto& conn : connections) {
        // Only connections waiting for a request close now; busy ones finish their current request
        // and then see shuttingDown.
        if (conn->idle) idle.push_back(conn);
      }
      if (!connections.empty()) {
        // Arms the grace period of options.shutdownTimeout; a cancel from remove delivers
        // operation_aborted, which does not force.
        shutdownTimer = std::make_unique<asio::steady_timer>(*contexts.front(), options.shutdownTimeout);
        shutdownTimer->async_wait([this](boost::system::error_code ec) {
          if (!ec) forceShutdown();
        });
      }
    }
    for (const auto& conn : idle) {
      // Closing on the connection's own executor fails its pending read, which ends the session
      // loop.
      asio::post(conn->stream.get_executor(), [conn] {
        closeSocket(*conn);
      });
    }
  }

  void forceShutdown() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu);
      // Every connection ended before the timer fired, so there is nothing to force.
      if (connections.empty()) return;
      forced = true;
      open.assign(connections.begin(), connections.end());
    }
    if (onShutdownFailure) onShutdownFailure(errDeadlineExceeded());
    // Handlers on their own tasks watch this context and return; their
    // sockets are closed by their connection task afterwards, never under them.
    cancelRequests();
    for (const auto& conn : open) {
      asio::post(conn->stream.get_executor(), [this, conn] {
        // A socket in use by a handler thread stays open; that session sees forced once the
        // handler returns and closes the socket itself.
        if (!conn->onThread) closeSocket(*conn);
      });
    }
  }


  // Runs the handler on a thread of its own and resumes the caller with its result.
  // The initiation is a named object: GCC 12 destroys lambda temporaries of
  // a co_await expression twice.
  asio::awaitable<HttpResponse> runOnThread(const Route* route, HttpRequest* request) {
    // Counts the thread before it starts, so serve cannot see zero while a thread is being
    // launched. The work guard keeps the connection's context running after shutdown clears
    // keepRunning, so the posted result is still delivered.
    auto initiation = [this, route, request](auto handler) {
      {
        std::lock_guard lock(mu);
        ++threadsRunning;
      }
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      // Detached, so only threadsRunning tracks it. route and request stay valid because the
      // awaiting coroutine stays suspended until the result arrives.
      std::thread([this, route, request, handler = std::move(handler), work = std::move(work)]() mutable {
        HttpResponse response = callHandler(*route, *request);
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), response = std::move(response)]() mutable {
          handler(std::move(response));
        });
        // Dropped only after the result is posted, so the context cannot stop in between.
        work.reset();
        // The count falls last. serve waits for zero before Impl goes away, because this thread
        // still touches mu and threadsDone.
        std::lock_guard lock(mu);
        if (--threadsRunning == 0) threadsDone.notify_all();
      }).detach();
    };
    HttpResponse response =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(initiation, asio::use_awaitable);
    co_return response;
  }

  // Exceptions derived from std::exception become a plain 500, and their message is not sent.
  HttpResponse callHandler(const Route& route, HttpRequest& request) {
    try {
      return route.handler(request);
    } catch (const std::exception&) {
      return plainText(500, "Internal Server Error\n");
    }
  }

  // ok reports whether the whole answer was written; on failure the caller closes the connection.
  asio::awaitable<void> writeResponse(Connection& conn, const HttpResponse& response, unsigned version,
                                      bool keepAlive, std::string_view allow, bool& ok) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
    if (!response.contentType.empty()) res.set(bhttp::field::content_type, response.contentType);
    if (!allow.empty()) res.set(bhttp::field::allow, allow);
    res.body() = response.body;
    res.keep_alive(keepAlive);
    // Sets Content-Length from the body, and the Connection header from keep_alive for the given
    // version.
    res.prepare_payload();
    // The write gets options.idleTimeout; on expiry the stream cancels it and ec is set.
    conn.stream.expires_after(options.idleTimeout);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, res, tupleAwaitable);
    conn.stream.expires_never();
    ok = !ec;
  }

  // Reads what the client still sends for a little while after we stopped
  // reading its body, so that closing does not reset the connection before
  // the client has read our answer.
  asio::awaitable<void> lingeringClose(Connection& conn) {
    boost::system::error_code ec;
    // Half-closes, so the client sees the end of the answer while its unread body bytes are still
    // drained; this avoids a reset that could throw the answer away.
    conn.stream.socket().shutdown(Local::socket::shutdown_send, ec);
    char sink[16384];
    size_t total = 0;
    conn.stream.expires_after(std::chrono::seconds(1));
    // Stops on end of stream, on any error, on the stream's one-second timeout, or after 1 MiB,
    // four times maxDiscardedBody.
    while (!ec && total < maxDiscardedBody * 4) {
      auto [readEc, n] = co_await conn.stream.async_read_some(asio::buffer(sink), tupleAwaitable);
      ec = readEc;
      total += n;
    }
    conn.stream.expires_never();
  }

  // Runs one connection's request loop on its context until an error, a close decision or the
  // shutdown, then closes the socket and drops the connection from the set.
  asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
    bool first = true;
    for (;;) {
      conn->idle = true;
      if (shuttingDown) break;
      // Bytes left over from a pipelined request are parsed without waiting. Otherwise it waits
      // for new bytes, with readHeaderTimeout before the first request and idleTimeout between
      // later ones.
      if (conn->buffer.size() == 0) {
        conn->stream.expires_after(first ? options.readHeaderTimeout : options.idleTimeout);
        // Reading one chunk first lets the connection count as idle until a request actually
        // starts.
        auto [ec, n] = co_await conn->stream.async_read_some(conn->buffer.prepare(16 * 1024), tupleAwaitable);
        if (ec) break;
        conn->buffer.commit(n);
      }
      conn->idle = false;
      first = false;

      bhttp::request_parser<bhttp::empty_body> header;
      // A header beyond maxHeaderBytes fails with header_limit. The body limit is lifted because
      // the routes bound the body themselves.
      header.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
      header.body_limit(boost::none);
      // From here the whole header must arrive within readHeaderTimeout.
      conn->stream.expires_after(options.readHeaderTimeout);
      auto [headerEc, headerBytes] = co_await bhttp::async_read_header(conn->stream, conn->buffer, header, tupleAwaitable);
      conn->stream.expires_never();
      if (headerEc) {
        // Only parse errors in Beast's http category get an answer: 431 for header_limit and 400
        // otherwise, as HTTP/1.1 with keep-alive off. A clean end of stream, a timeout or a socket
        // error closes without one.
        if (headerEc.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            headerEc != bhttp::error::end_of_stream) {
          const int status = headerEc == bhttp::error::header_limit ? 431 : 400;
          bool ok = false;
          co_await writeResponse(*conn, plainText(status, status == 431 ? "Request Header Fields Too Large\n"
                                                                         : "Bad Request\n"),
                                 11, false, {}, ok);
        }
        break;
      }
      if (!co_await serveRequest(conn, header)) break;
    }
    closeSocket(*conn);
    remove(conn);
  }

  // Answers one request; false when the connection must close.
  asio::awaitable<bool> serveRequest(const std::shared_ptr<Connection>& conn,
                                     bhttp::request_parser<bhttp::empty_body>& header) {
    const auto& req = header.get();
    const unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    // Continue is offered only for HTTP/1.1 and later, and the header value is compared
    // case-insensitively.
    const bool expectContinue = version >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");

    std::string_view target(req.target().data(), req.target().size());
    // The query string plays no part in routing and is not passed on.
    if (const size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

    HttpRequest request;
    request.method = std::string(req.method_string());
    request.ctx = requestCtx;
    if (auto length = header.content_length()) request.contentLength = *length;
    // The header parser is already done when there is no body, as with no Content-Length or with
    // Content-Length: 0.
    const bool hasBody = !header.is_done();

    const Route* route = nullptr;
    std::optional<HttpResponse> early;
    std::string allow;
    // A broken escape anywhere in the path gets 400 before routing.
    if (!percentDecode(target)) {
      early = plainText(400, "Bad Request\n");
    } else {
      early = match(request.method, target, route, request.param);
      if (early && early->status == 405) allow = allowedList(target);
    }
    request.path = std::string(target);

    HttpResponse response;
    // false means body bytes may still be on the socket, so the connection cannot carry another
    // request.
    bool bodyDone = !hasBody;
    if (early) {
      response = std::move(*early);
    } else if (route->kind == RouteKind::streaming) {
      // Lives on this coroutine frame and is used by the handler thread only until runOnThread
      // resumes. Without a Content-Length, stream stays null and the handler must answer without
      // the body.
      ConnectionBody body(*conn, request.contentLength.value_or(0), expectContinue && hasBody, requestCtx,
                          options.bodyIdleTimeout);
      if (request.contentLength && hasBody) request.stream = &body;
      conn->onThread = true;
      response = co_await runOnThread(route, &request);
      conn->onThread = false;
      // The connection is reusable only if the handler consumed the whole declared body; a chunked
      // body is never read here, so it forces a close.
      bodyDone = !hasBody || (request.contentLength && body.remaining() == 0);
    } else {
      if (hasBody) {
        bool complete = false;
        // A failed read or a failed continue write closes the connection without an answer.
        if (!co_await readBufferedBody(*conn, header, expectContinue, request.body, complete)) co_return false;
        bodyDone = complete;
      }
      if (route->kind == RouteKind::blocking) {
        conn->onThread = true;
        response = co_await runOnThread(route, &request);
        conn->onThread = false;
      } else {
        response = callHandler(*route, request);
      }
    }

    // After a forced shutdown no answer is written, and the session closes the socket.
    if (forced) co_return false;
    if (shuttingDown || !bodyDone) keepAlive = false;
    bool ok = false;
    co_await writeResponse(*conn, response, version, keepAlive, allow, ok);
    // Unread body bytes are drained briefly after the answer, so the client can read it before the
    // close.
    if (ok && !bodyDone) co_await lingeringClose(*conn);
    co_return ok && keepAlive;
  }

  // Builds the Allow value from the methods of every route with the same segment count whose
  // literal segments match; any pattern segment longer than two characters that starts with '{'
  // counts as a wildcard. For DELETE /v1/status with the test routes this gives "GET".
  std::string allowedList(std::string_view path) const {
    const std::vector<std::string> segments = splitPath(path);
    std::string out;
    for (const CompiledRoute& c : compiled) {
      if (c.segments.size() != segments.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < segments.size() && ok; ++i) {
        const std::string& want = c.segments[i];
        ok = (want.size() > 2 && want.front() == '{') || want == segments[i];
      }
      if (!ok) continue;
      if (!out.empty()) out += ", ";
      out += c.route->method;
    }
    return out;
  }

  // Keeps the first bufferedBodyLimit bytes of the body and reads the rest
  // away, up to a bound; `complete` tells whether the whole body was read.
  asio::awaitable<bool> readBufferedBody(Connection& conn, bhttp::request_parser<bhttp::empty_body>& header,
                                         bool expectContinue, std::string& body, bool& complete) {
    if (expectContinue) {
      conn.stream.expires_after(options.idleTimeout);
      auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(continueLine), tupleAwaitable);
      if (ec) co_return false;
    }
    // Moves the parsed header into a buffer_body parser, which writes body bytes into a buffer the
    // caller supplies.
    bhttp::request_parser<bhttp::buffer_body> parser{std::move(header)};
    parser.body_limit(boost::none);
    char chunk[8192];
    size_t discarded = 0;
    while (!parser.is_done()) {
      // Each pass points the body at the 8 KiB chunk; after the read, the body's size is the part
      // left unused.
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      conn.stream.expires_after(options.bodyIdleTimeout);
      auto [ec, n] = co_await bhttp::async_read(conn.stream, conn.buffer, parser, tupleAwaitable);
      conn.stream.expires_never();
      // need_buffer only means the chunk is full, which is expected here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      const size_t got = sizeof chunk - parser.get().body().size;
      // keep is what still fits under bufferedBodyLimit. With a limit of 4096, 4000 bytes already
      // kept and 8192 read, keep is 96 and 8096 are discarded.
      const size_t keep = std::min(got, options.bufferedBodyLimit - std::min(options.bufferedBodyLimit, body.size()));
      body.append(chunk, keep);
      discarded += got - keep;
      // A body that discards more than 256 KiB is abandoned; the request is still answered, but
      // the connection closes.
      if (discarded > maxDiscardedBody) {
        complete = false;
        co_return true;
      }
    }
    complete = true;
    co_return true;
  }

  asio::awaitable<void> acceptLoop(Local::acceptor& acceptor) {
    for (;;) {
      // Accepts straight onto the chosen context, so the socket and its session share one
      // executor.
      asio::io_context& target = *contexts[nextContext++ % contexts.size()];
      auto [ec, socket] = co_await acceptor.async_accept(target, tupleAwaitable);
      if (ec) {
        // operation_aborted comes from serve closing the acceptor.
        if (shuttingDown || ec == asio::error::operation_aborted) break;
        // Out of descriptors or a connection reset before accept: try again shortly.
        asio::steady_timer pause(*contexts.front(), std::chrono::milliseconds(50));
        co_await pause.async_wait(tupleAwaitable);
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket), options.maxHeaderBytes);
      {
        std::lock_guard lock(mu);
        // Checked under mu so it cannot fall between beginShutdown setting the flag and scanning
        // the set.
        if (shuttingDown) {
          closeSocket(*conn);
          continue;
        }
        connections.insert(conn);
      }
      // The session holds its own shared_ptr, and the set holds another until remove.
      asio::co_spawn(conn->stream.get_executor(), session(conn), asio::detached);
    }
  }
};

HttpServer::HttpServer(std::vector<Route> routes, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(routes), options)) {}

HttpServer::~HttpServer() = default;

// The caller's thread runs the first context; it returns only after every context and every
// handler thread has finished.
Error HttpServer::serve(const Context& ctx, UniqueFd listener, const ShutdownFailure& onShutdownFailure) {
  Impl& impl = *impl_;
  for (unsigned i = 0; i < std::max(1u, impl.options.threads); ++i) {
    // The hint 1 tells Asio that a single thread runs each context.
    impl.contexts.push_back(std::make_unique<asio::io_context>(1));
    impl.keepRunning.push_back(asio::make_work_guard(*impl.contexts.back()));
  }
  asio::io_context& first = *impl.contexts.front();
  impl.onShutdownFailure = onShutdownFailure;
  auto [requestCtx, cancelRequests] = withCancel(Context::background());
  impl.requestCtx = requestCtx;
  impl.cancelRequests = cancelRequests;

  boost::system::error_code ec;
  Local::acceptor acceptor(first);
  // On failure, listener still owns the descriptor and closes it; on success the acceptor takes it
  // over.
  acceptor.assign(Local(), listener.get(), ec);
  if (ec) return Error::make("listen on socket: " + ec.message());
  listener.release();

  asio::co_spawn(first, impl.acceptLoop(acceptor), asio::detached);
  // The shutdown runs on the first context because the acceptor, the timer and the round-robin
  // counter belong to it.
  DoneRegistration watch = ctx.onDone([&first, &acceptor, &impl] {
    asio::post(first, [&acceptor, &impl] {
      impl.beginShutdown();
      boost::system::error_code closeEc;
      acceptor.close(closeEc);
      // Each context ends once its connections have.
      impl.keepRunning.clear();
    });
  });

  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl.contexts.size(); ++i) {
    threads.emplace_back([context = impl.contexts[i].get()] { context->run(); });
  }
  first.run();
  for (std::thread& t : threads) t.join();
  {
    std::unique_lock lock(impl.mu);
    // Handler threads may still be between posting their result and lowering the count, and Impl
    // must outlive them.
    impl.threadsDone.wait(lock, [&] { return impl.threadsRunning == 0; });
  }
  watch.release();
  // Ends the request context for handlers that still hold it when no shutdown was forced.
  cancelRequests();
  // Objects of the io contexts go with them.
  impl.shutdownTimer.reset();
  impl.connections.clear();
  impl.contexts.clear();
  return {};
}

}  // namespace vx::updater
