#include "http/proxy.h"

#include <gtest/gtest.h>

namespace vx::http {
namespace {

TEST(BypassProxy, MatchesLikeCommonTools) {
  struct Case {
    std::string_view noProxy;
    std::string_view host;
    uint16_t port;
    bool bypass;
  };
  const Case cases[] = {
      {"", "feed.example.com", 443, false},
      {"*", "feed.example.com", 443, true},
      {" * ", "10.0.0.1", 80, true},
      // A bare domain covers itself and its subdomains, nothing else.
      {"example.com", "example.com", 443, true},
      {"example.com", "feed.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"EXAMPLE.com", "Feed.Example.COM", 443, true},
      // A leading dot or "*." covers subdomains only.
      {".example.com", "feed.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "a.b.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      // host:port matches that port only.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      // IP literals and ranges.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:8080", "10.1.2.3", 8080, true},
      {"10.1.2.3:8080", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"fd00::/8", "fd12::5", 443, true},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      // Lists, with blanks and empty entries.
      {"internal, ,.corp.example,feed.example.com", "feed.example.com", 443, true},
      {"internal,,.corp.example", "feed.example.com", 443, false},
      {"10.0.0.0/99,example.org", "10.0.0.1", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypassProxy(c.noProxy, c.host, c.port), c.bypass)
        << "no_proxy=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyFor, ChoosesBySchemeAndReadsCredentials) {
  ProxyEnv env;
  env.httpProxy = "proxy.example:3128";
  env.httpProxyVar = "http_proxy";
  env.httpsProxy = "http://user%40corp:p%3Ass@10.0.0.9:8080";
  env.httpsProxyVar = "HTTPS_PROXY";
  env.noProxy = ".internal";

  auto plain = proxyFor(env, "http", "feed.example.com", 80);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ((*plain)->host, "proxy.example");
  EXPECT_EQ((*plain)->port, 3128);
  EXPECT_EQ((*plain)->authorization, "");

  auto secure = proxyFor(env, "https", "feed.example.com", 443);
  ASSERT_TRUE(secure.has_value() && secure->has_value());
  EXPECT_EQ((*secure)->host, "10.0.0.9");
  EXPECT_EQ((*secure)->port, 8080);
  // base64("user@corp:p:ss")
  EXPECT_EQ((*secure)->authorization, "Basic dXNlckBjb3JwOnA6c3M=");

  for (std::string_view host : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "db.internal"}) {
    auto direct = proxyFor(env, "https", host, 443);
    ASSERT_TRUE(direct.has_value());
    EXPECT_FALSE(direct->has_value()) << host;
  }
}

TEST(ProxyFor, MalformedSettingsNameTheVariableOnly) {
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"http://secret@[bad", "invalid proxy URL in https_proxy"},
      {"http://:3128", "invalid proxy URL in https_proxy"},
      {"http://proxy:99999", "invalid proxy URL in https_proxy"},
      {"socks5://proxy:1080", "proxy scheme \"socks5\" in https_proxy is not supported"},
  };
  for (const Case& c : cases) {
    ProxyEnv env;
    env.httpsProxy = c.value;
    env.httpsProxyVar = "https_proxy";
    auto got = proxyFor(env, "https", "feed.example.com", 443);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vx::http
