// The release feed: signed metadata of the channel's latest release, fetched
// over HTTPS from the configured URL.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/client.h"
#include "protocol/documents.h"
#include "protocol/verify.h"
#include "updater/config.h"

namespace vx::updater {

// Largest metadata document and signature fetched from the feed.
inline constexpr size_t maxFeedMetadataSize = 2097152;
inline constexpr size_t maxFeedSignatureSize = 4096;

struct LatestFiles {
  std::string metadata;   // the exact bytes served
  std::string signature;  // likewise
  protocol::Metadata verified;
};

// The feed's redirect rule, given the next URL and the URLs already
// requested: at most two redirects, HTTPS only, and never to another host.
Error checkFeedRedirect(std::string_view next, std::span<const std::string> via);

class Feed {
 public:
  Feed(const Config& config, protocol::PublicKey key);

  // The body of a 200 answer holding at most `limit` bytes.
  Result<std::string> get(const Context& ctx, const std::string& url, size_t limit);
  // The latest metadata and its signature, verified for our product and channel.
  Result<LatestFiles> fetchLatestFiles(const Context& ctx);

 private:
  const Config& config_;
  protocol::PublicKey key_;
  http::Client client_;
};

}  // namespace vx::updater
