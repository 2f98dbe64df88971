// Choosing a proxy from the environment the way common tools do:
// https_proxy/HTTPS_PROXY for https URLs, http_proxy/HTTP_PROXY for http,
// no_proxy/NO_PROXY for exceptions. Loopback targets never use a proxy, so
// local probes keep working on hosts that set a proxy for everything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vx::http {

struct ProxyEnv {
  std::string httpProxy;
  std::string httpProxyVar;  // the variable that supplied it, for messages
  std::string httpsProxy;
  std::string httpsProxyVar;
  std::string noProxy;

  // The lower-case variables win over the upper-case ones.
  static ProxyEnv fromEnvironment();
};

struct Proxy {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  // "Basic ..." when the proxy URL carries credentials, else "".
  std::string authorization;
};

// The proxy for a request to `scheme`://`host`:`port`, or none for a direct
// connection. A malformed setting fails with "invalid proxy URL in VAR"
// (the value is not repeated: it may hold credentials).
Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                      uint16_t port);

// Whether `noProxy` (a comma-separated list) exempts host:port. Entries:
// "*" (everything); a domain, matching itself and its subdomains; a domain
// with a leading "." or "*.", matching subdomains only; an IP literal or a
// CIDR range; any of these (but a range) with ":port" to match one port only.
bool bypassProxy(std::string_view noProxy, std::string_view host, uint16_t port);

}  // namespace vx::http
