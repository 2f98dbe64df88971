#include "http/proxy.h"

#include <arpa/inet.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.h"

namespace vx::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The first of the variables that is set and not empty, with its name.
std::pair<std::string, std::string> firstEnv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (const char* v = std::getenv(name); v && *v) return {v, name};
  }
  return {};
}

struct Ip {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Ip> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as the IPv4 one.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, ip.bytes.begin())) {
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool prefixMatch(const Ip& a, const Ip& b, int bits) {
  if (a.family != b.family) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[static_cast<size_t>(i)] & mask) != (b.bytes[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

bool isLoopback(std::string_view host) {
  auto ip = parseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == one;
}

// Splits "host:port" or "[v6]:port"; no port (or a bare IPv6 literal) gives "".
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    if (rest.starts_with(':')) return {entry.substr(1, close - 1), rest.substr(1)};
    return {entry.substr(1, close - 1), {}};
  }
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv env;
  std::tie(env.httpProxy, env.httpProxyVar) = firstEnv("http_proxy", "HTTP_PROXY");
  std::tie(env.httpsProxy, env.httpsProxyVar) = firstEnv("https_proxy", "HTTPS_PROXY");
  env.noProxy = firstEnv("no_proxy", "NO_PROXY").first;
  return env;
}

bool bypassProxy(std::string_view noProxy, std::string_view rawHost, uint16_t port) {
  const std::string host = lower(rawHost);
  const auto hostIp = parseIp(host);
  const std::string portText = std::to_string(port);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = lower(trimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto net = parseIp(std::string_view(entry).substr(0, slash));
      int bits = -1;
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      if (net && hostIp && ec == std::errc() && ptr == bitsText.data() + bitsText.size() && bits >= 0 &&
          bits <= net->bits() && prefixMatch(*net, *hostIp, bits)) {
        return true;
      }
      continue;
    }

    std::string_view name = entry;
    std::string_view entryPort;
    if (!parseIp(entry)) std::tie(name, entryPort) = splitHostPort(entry);
    if (name.empty()) continue;
    if (!entryPort.empty() && entryPort != portText) continue;

    if (const auto ip = parseIp(name)) {
      if (hostIp && prefixMatch(*ip, *hostIp, ip->bits())) return true;
      continue;
    }
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with('.')) {
      if (host.ends_with(name)) return true;
    } else if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                                host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                      uint16_t port) {
  const bool https = scheme == "https";
  const std::string& raw = https ? env.httpsProxy : env.httpProxy;
  const std::string& var = https ? env.httpsProxyVar : env.httpProxyVar;
  if (raw.empty()) return std::nullopt;
  if (lower(host) == "localhost" || isLoopback(host)) return std::nullopt;
  if (bypassProxy(env.noProxy, host, port)) return std::nullopt;

  const Error invalid = Error::make(fmt::format("invalid proxy URL in {}", var));
  // "proxy.example:3128" without a scheme means plain HTTP.
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail(invalid);
  const boost::urls::url_view& u = *parsed;
  if (lower(u.scheme()) != "http") {
    return fail(Error::make(fmt::format("proxy scheme {} in {} is not supported", quote(u.scheme()), var)));
  }
  Proxy proxy;
  proxy.host = u.host_address();
  if (proxy.host.empty()) return fail(invalid);
  if (u.has_port()) {
    const std::string_view p = u.port();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || ptr != p.data() + p.size() || value == 0 || value > 65535) return fail(invalid);
    proxy.port = static_cast<uint16_t>(value);
  } else {
    proxy.port = 80;
  }
  if (u.has_userinfo()) proxy.authorization = "Basic " + base64(u.user() + ":" + u.password());
  return proxy;
}

}  // namespace vx::http
