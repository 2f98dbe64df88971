/*
 * Fetches the channel's latest release metadata and its detached signature over HTTPS, caps the
 * size of each, and verifies both against the configured key, product and channel. Every request
 * goes through one http::Client whose redirect hook is checkFeedRedirect. fetchLatestFiles calls
 * get twice, metadata first and then signature, and verifies only after both have arrived.
 */
#include "updater/feed.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "core/io.h"

namespace vx::updater {
namespace {

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host name of a URL without port or brackets, lower-cased; empty when
// the URL does not parse.
std::string hostName(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return lower(parsed->host_address());
}

// Keeps at most `limit` bytes and notes whether more arrived.
class LimitedSink final : public Writer {
 public:
  explicit LimitedSink(size_t limit) : limit_(limit) {}
  Error write(std::string_view data) override {
    // data_.size() never exceeds limit_, so the subtraction cannot wrap. With limit 4096 and 4000
    // bytes held, a 97-byte chunk is refused whole and none of it is kept.
    if (data.size() > limit_ - data_.size()) {
      exceeded_ = true;
      return Error::make("download exceeds size limit");
    }
    data_.append(data);
    return {};
  }
  bool exceeded() const { return exceeded_; }
  std::string& data() { return data_; }

 private:
  size_t limit_;
  std::string data_;
  bool exceeded_ = false;
};

}  // namespace

Error checkFeedRedirect(std::string_view next, std::span<const std::string> via) {
  // via holds the first URL plus each URL already redirected to, so sizes 1 and 2 allow a first
  // and a second redirect and size 3 refuses a third.
  if (via.size() >= 3) return Error::make("too many redirects");
  auto parsed = boost::urls::parse_uri(next);
  if (!parsed || lower(parsed->scheme()) != "https") return Error::make("redirect must use HTTPS");
  // Hosts are compared whole with via.front(), the URL first asked for, lower-cased and without
  // port. A changed port passes, but a longer name that merely starts with the host does not.
  if (via.empty() || hostName(next) != hostName(via.front())) {
    return Error::make("redirect must stay on the trusted host");
  }
  return {};
}

// config is held by reference and must outlive the Feed.
Feed::Feed(const Config& config, protocol::PublicKey key)
    : config_(config),
      key_(key),
      client_(http::ClientOptions{
          .timeout = config.downloadTimeout,
          .checkRedirect = checkFeedRedirect,
      }) {}

Result<std::string> Feed::get(const Context& ctx, const std::string& url, size_t limit) {
  LimitedSink sink(limit);
  http::Request request{.method = "GET", .url = url, .headers = {{"User-Agent", "kelvane"}}};
  Result<http::Response> response = client_.download(ctx, request, sink);
  // Checked before the response so that an over-limit body reports the sink's own message,
  // whatever error the client returns for the refused write.
  if (sink.exceeded()) return fail(Error::make("download exceeds size limit"));
  if (!response) return fail(response.error());
  // Only a final 200 yields a body; any other status fails, also at the end of followed redirects.
  if (response->status != 200) return fail(errorf("download returned HTTP {}", response->status));
  return std::move(sink.data());
}

Result<LatestFiles> Feed::fetchLatestFiles(const Context& ctx) {
  Result<std::string> metadata = get(ctx, config_.latestURL, maxFeedMetadataSize);
  if (!metadata) return fail(metadata.error());
  // The signature lives at the metadata URL plus ".sig" and is fetched with its own smaller limit.
  Result<std::string> signature = get(ctx, config_.latestURL + ".sig", maxFeedSignatureSize);
  if (!signature) return fail(signature.error());
  Result<protocol::Metadata> verified =
      protocol::verifyMetadata(*metadata, *signature, key_, config_.productID, config_.releaseChannel);
  if (!verified) return fail(verified.error());
  return LatestFiles{std::move(*metadata), std::move(*signature), std::move(*verified)};
}

}  // namespace vx::updater
