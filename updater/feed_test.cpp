/*
 * Tests the feed's redirect rule on its own, then the feed end to end. A TLS test server serves
 * signed metadata, and each test drives handleCheck on a service built by the ServiceTest fixture
 * with latest_url pointing at that server. Failures are checked both in the HTTP answer and in the
 * last log record. One test calls Feed::get directly to probe the size limit edge.
 */
#include "updater/feed.h"

#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/scoped_env.h"
#include "updater/handlers.h"
#include "updater/service_test_fixture.h"

namespace vx::updater {
namespace {

using testing::logRecords;

TEST(FeedRedirect, FollowsAtMostTwoRedirectsOnTheSameHost) {
  const std::vector<std::string> one = {"https://updates.example.com/latest.json"};
  // Three URLs in via means two redirects were already followed, so the next one is refused.
  const std::vector<std::string> three = {one[0], one[0], one[0]};
  const struct {
    std::string next;
    std::vector<std::string> via;
    std::string want;
  } cases[] = {
      {"https://updates.example.com/v2/latest.json", one, ""},
      {"https://UPDATES.example.com:8443/latest.json", one, ""},
      {"https://updates.example.com/latest.json", {one[0], one[0]}, ""},
      {"https://updates.example.com/latest.json", three, "too many redirects"},
      {"http://updates.example.com/latest.json", one, "redirect must use HTTPS"},
      {"https://mirror.example.com/latest.json", one, "redirect must stay on the trusted host"},
      {"https://updates.example.com.evil.test/latest.json", one, "redirect must stay on the trusted host"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkFeedRedirect(c.next, c.via).message(), c.want) << c.next;
}

class FeedTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // SSL_CERT_FILE points at the test server's CA file and proxy variables are cleared, so
    // requests reach the local TLS server directly.
    env_.set("SSL_CERT_FILE", feed_.caFile());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
  }

  std::string latestURL() const { return feed_.url("/stable/metadata.json"); }

  std::unique_ptr<Service> makeForFeed() {
    return make(testing::set("latest_url", json::Value(latestURL())));
  }

  static std::string metadata(const std::string& version) {
    const std::string c(64, 'c');
    // The version appears both as the release version and as the api component's version.
    // min_updater_version is 3 here, and KeepsTheCodeOfAProtocolRefusal rewrites it.
    return R"({"schema_version":1,"product":"vexidor","layout_version":1,"min_updater_version":3,)"
           R"("channel":"stable","version":")" + version +
           R"(","published_at":"2026-12-01T10:00:00Z","source_commit":"abc","metadata_url":"",)"
           R"("bundle":{"url":"https://updates.example/d.zip","sha256":")" + std::string(64, 'b') +
           R"(","size":10},"components":{"api":{"version":")" + version +
           R"(","image":"r/api","digest":"sha256:)" + c + R"(","ref":"r/api@sha256:)" + c + R"("}}})";
  }

  std::string sign(const std::string& data) { return signer.sign(dir.write("signed", data)); }

  // Serves `document` with a valid signature at the latest URL.
  void publish(const std::string& document) {
    feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::text(200, document));
    // The signature file ends in a newline; the tests here that expect success rely on
    // verification accepting that.
    feed_.handle("GET", "/stable/metadata.json.sig", testkit::HttpReply::text(200, sign(document) + "\n"));
  }

  // The logged error of the last failed request.
  std::string loggedError() const {
    const std::string record = logRecords(logText()).back();
    // 6 is the length of "error=", so the result is everything after it in the last record,
    // quoting included.
    return record.substr(record.find("error=") + 6);
  }

  testkit::HttpServer feed_{{.tls = true}};
  testkit::ScopedEnv env_;
};

TEST_F(FeedTest, RecordsTheLatestRelease) {
  installRelease("v1.2.0");
  publish(metadata("v1.3.0"));
  auto service = makeForFeed();
  HttpRequest request;
  HttpResponse r = handleCheck(*service, request);
  ASSERT_EQ(r.status, 200) << r.body << logText();
  const Status s = service->status();
  EXPECT_EQ(r.body, json::encode(toJson(s)) + "\n");
  ASSERT_TRUE(s.latest);
  EXPECT_EQ(s.latest->version, "v1.3.0");
  EXPECT_EQ(s.latest->publishedAt, "2026-12-01T10:00:00Z");
  EXPECT_EQ(s.currentVersion, "v1.2.0");
  EXPECT_EQ(s.availableVersion, "v1.3.0");
  EXPECT_TRUE(s.updateAvailable);
  EXPECT_EQ(s.components.at("api").version, "v1.3.0");
  EXPECT_EQ(statusFile(), encodeStatusFile(s));

  // The same release again is no update.
  publish(metadata("v1.2.0"));
  // publish replaces both handlers, and the installed version itself is then reported as no
  // update.
  ASSERT_EQ(handleCheck(*service, request).status, 200);
  EXPECT_FALSE(service->status().updateAvailable);
}

TEST_F(FeedTest, FollowsRedirectsOnTheSameHost) {
  // /latest reaches the metadata through two redirects, /moved and then /stable/metadata.json,
  // which is the most the rule allows; /latest.sig needs only one. Each Location is a path on the
  // same server.
  publish(metadata("v1.3.0"));
  feed_.handle("GET", "/latest", testkit::HttpReply::redirect(302, "/moved"));
  feed_.handle("GET", "/moved", testkit::HttpReply::redirect(301, "/stable/metadata.json"));
  feed_.handle("GET", "/latest.sig", testkit::HttpReply::redirect(302, "/stable/metadata.json.sig"));
  auto service = make(testing::set("latest_url", json::Value(feed_.url("/latest"))));
  HttpRequest request;
  HttpResponse r = handleCheck(*service, request);
  EXPECT_EQ(r.status, 200) << r.body << logText();
}

TEST_F(FeedTest, FailsTheCheckWithBadGateway) {
  // otherHost reaches the same port under the name localhost; plain is an http URL to the same
  // port.
  const std::string otherHost = "https://localhost:" + std::to_string(feed_.port()) + "/stable/metadata.json";
  const std::string plain = "http://127.0.0.1:" + std::to_string(feed_.port()) + "/stable/metadata.json";
  const struct {
    std::string name;
    std::function<void()> serve;
    std::string logged;
  } cases[] = {
      {"missing", [&] { feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::text(404, "gone")); },
       "download returned HTTP 404"},
      {"too large",
       [&] {
         feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply{.generatedSize = maxFeedMetadataSize + 1});
       },
       "download exceeds size limit"},
      {"signature too large",
       [&] {
         feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::text(200, metadata("v1.3.0")));
         // 4097 is one byte over maxFeedSignatureSize.
         feed_.handle("GET", "/stable/metadata.json.sig", testkit::HttpReply::text(200, std::string(4097, 'A')));
       },
       "download exceeds size limit"},
      {"bad signature",
       [&] {
         feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::text(200, metadata("v1.3.0")));
         // A valid signature, but over a different document.
         feed_.handle("GET", "/stable/metadata.json.sig", testkit::HttpReply::text(200, sign(metadata("v1.4.0"))));
       },
       "signature is invalid"},
      {"another host", [&] { feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::redirect(302, otherHost)); },
       "Get \"" + otherHost + "\": redirect must stay on the trusted host"},
      {"plain http", [&] { feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::redirect(302, plain)); },
       "Get \"" + plain + "\": redirect must use HTTPS"},
      {"endless redirects",
       [&] { feed_.handle("GET", "/stable/metadata.json", testkit::HttpReply::redirect(302, "/stable/metadata.json")); },
       "Get \"" + latestURL() + "\": too many redirects"},
  };
  // One service serves every case; each serve() registers its handlers over those left by earlier
  // cases.
  auto service = makeForFeed();
  for (const auto& c : cases) {
    c.serve();
    HttpRequest request;
    HttpResponse r = handleCheck(*service, request);
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, R"({"code":"SYSTEM_UPDATE_CHECK_FAILED","message":"Failed to check for updates"})" "\n") << c.name;
    // Only the log holds the detailed error; the body carries just the code and its public
    // message.
    EXPECT_EQ(loggedError(), quote(c.logged)) << c.name;
  }
  // No failed check recorded a latest release.
  EXPECT_FALSE(service->status().latest);
}

TEST_F(FeedTest, KeepsTheCodeOfAProtocolRefusal) {
  std::string document = metadata("v1.3.0");
  // 23 is the length of "min_updater_version":3, which is replaced by the same text ending in 4.
  document.replace(document.find("\"min_updater_version\":3"), 23, "\"min_updater_version\":4");
  // publish signs the changed document, so it passes the signature check and is refused on its
  // content instead.
  publish(document);
  auto service = makeForFeed();
  HttpRequest request;
  HttpResponse r = handleCheck(*service, request);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            R"({"code":"SYSTEM_UPDATE_LAYOUT_UNSUPPORTED","message":"Update requires an unsupported updater protocol or layout"})"
            "\n");
}

TEST_F(FeedTest, ReadsDocumentsUpToTheirLimit) {
  feed_.handle("GET", "/exact", testkit::HttpReply{.generatedSize = maxFeedMetadataSize});
  auto service = makeForFeed();
  Result<std::string> body = service->feed().get(Context::background(), feed_.url("/exact"), maxFeedMetadataSize);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), maxFeedMetadataSize);
  // Index 12345 checks that the bytes arrive as the server's pattern produced them, not just in
  // the right number.
  EXPECT_EQ((*body)[12345], testkit::patternByte(12345));
}

}  // namespace
}  // namespace vx::updater
