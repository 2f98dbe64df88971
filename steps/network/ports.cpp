/*
 * Answers two questions about host TCP ports: can one be bound right now, and which ones do the
 * running containers of Compose projects publish. The second runs `docker ps` once per project
 * through the given runner and captures the output in a size-capped writer. It hands that text to
 * parsePublishedPorts and merges the results into one set. No state is shared between calls.
 */
#include "steps/network/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "core/fs.h"
#include "core/text.h"

namespace vx::steps::network {

namespace {

// A listing of thousands of containers stays far below this.
constexpr size_t maxListingBytes = 4 << 20;

// Collects a command's output up to a limit, then fails the write.
class BoundedWriter final : public Writer {
 public:
  explicit BoundedWriter(size_t limit) : limit_(limit) {}

  Error write(std::string_view data) override {
    // The limit minus the stored size cannot underflow, because text_ never grows past limit_.
    // With a limit of 10 and 8 bytes stored, a 3-byte write fails as a whole and none of it is
    // appended.
    if (data.size() > limit_ - text_.size()) {
      overflow_ = errorf("output exceeds {} bytes", limit_);
      return overflow_;
    }
    text_.append(data);
    return {};
  }
  const std::string& text() const { return text_; }
  const Error& overflow() const { return overflow_; }

 private:
  size_t limit_;
  std::string text_;
  Error overflow_;
};

}  // namespace

bool tcpPortAvailable(int port) {
  if (port < 1 || port > 65535) return false;
  // A false result covers every failure alike: no socket, a refused option, or a bind or listen
  // error.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Like any server would: sockets of closed connections do not hold the port.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(fd.get(), 1) == 0;
}

std::set<int> parsePublishedPorts(std::string_view listing) {
  std::set<int> ports;
  size_t start = 0;
  // The `<=` also visits the field after the last separator, so text without a trailing newline is
  // still parsed; start = end + 1 then passes size() and ends the loop.
  while (start <= listing.size()) {
    size_t end = listing.find_first_of(",\n\r", start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view field = trimSpace(listing.substr(start, end - start));
    start = end + 1;

    const size_t arrow = field.find("->");
    if (arrow == std::string_view::npos) continue;
    std::string_view host = field.substr(0, arrow);
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(colon + 1);
    host = trimSpace(host);
    int port = 0;
    auto [ptr, ec] = std::from_chars(host.data(), host.data() + host.size(), port);
    // The whole host text must be digits in range. "8000-8001" stops at '-', and "http" or an
    // empty host fail to convert, so port ranges and named or missing ports are dropped.
    if (ec != std::errc() || ptr != host.data() + host.size() || port < 1 || port > 65535) continue;
    ports.insert(port);
  }
  return ports;
}

Result<std::set<int>> dockerPublishedPorts(const Context& ctx, command::Runner* runner,
                                           const std::vector<std::string>& projects) {
  if (!runner) return fail(Error::make("command runner is required"));
  std::set<int> ports;
  for (const std::string& project : projects) {
    // Projects are checked one at a time, so a blank name fails only after the earlier projects
    // were listed. The name is checked trimmed but used untrimmed.
    if (trimSpace(project).empty()) return fail(Error::make("Docker Compose project name is required"));
    BoundedWriter listing(maxListingBytes);
    const command::Spec spec{
        .name = "docker",
        .args = {"ps", "--filter", "label=com.docker.compose.project=" + project, "--format", "{{.Ports}}"},
    };
    Error err = runner->run(ctx, listing, spec);
    // The writer's overflow error takes precedence over whatever the runner returned, so a capped
    // listing always reports the byte limit.
    if (listing.overflow()) err = listing.overflow();
    if (err) return fail(errorf("inspect published ports for Compose project {}: {}", project, err));
    ports.merge(parsePublishedPorts(listing.text()));
  }
  return ports;
}

}  // namespace vx::steps::network
