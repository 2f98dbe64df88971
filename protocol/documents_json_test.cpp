/*
 * Tests the JSON forms of the documents: exact encoded text and key order, round trips back
 * through decode, unknown keys and wrong types at each nesting level, and decodeStrictJSON's
 * one-value rule. Expected texts are written out in full, so any change to key order or to the
 * omission of empty keys fails a test.
 */
#include "protocol/documents_json.h"

#include <gtest/gtest.h>

namespace vx::protocol {
namespace {

// Fills every field except offlineBundleURL. Components go in as "web" then "api", so an encoding
// that puts "api" first shows the order of the map, not the order of insertion.
Metadata sampleMetadata() {
  Metadata m;
  m.schemaVersion = 1;
  m.product = "vexidor";
  m.layoutVersion = 2;
  m.minUpdaterVersion = 3;
  m.channel = "stable";
  m.version = "v1.3.0";
  m.publishedAt = "2026-12-01T10:00:00Z";
  m.sourceCommit = "abc123";
  m.metadataURL = "https://updates.example/stable/latest.json";
  m.bundle = {"https://updates.example/v1.3.0/deploy.zip", std::string(64, 'b'), 1234};
  m.components["web"] = {"v1.3.0", "registry.example/web", "sha256:" + std::string(64, 'c'),
                         "registry.example/web@sha256:" + std::string(64, 'c')};
  m.components["api"] = {"v1.3.0", "registry.example/api", "sha256:" + std::string(64, 'd'),
                         "registry.example/api@sha256:" + std::string(64, 'd')};
  return m;
}

Result<json::Value> parsed(std::string_view text) { return json::parse(text); }

TEST(MetadataJson, EncodesKeysInDocumentOrder) {
  const std::string d(64, 'd');
  const std::string c(64, 'c');
  const std::string want =
      R"({"schema_version":1,"product":"vexidor","layout_version":2,"min_updater_version":3,"channel":"stable",)"
      R"("version":"v1.3.0","published_at":"2026-12-01T10:00:00Z","source_commit":"abc123",)"
      R"("metadata_url":"https://updates.example/stable/latest.json",)"
      R"("bundle":{"url":"https://updates.example/v1.3.0/deploy.zip","sha256":")" +
      std::string(64, 'b') + R"(","size":1234},"components":{"api":{"version":"v1.3.0","image":"registry.example/api",)" +
      R"("digest":"sha256:)" + d + R"(","ref":"registry.example/api@sha256:)" + d +
      R"("},"web":{"version":"v1.3.0","image":"registry.example/web","digest":"sha256:)" + c +
      R"(","ref":"registry.example/web@sha256:)" + c + R"("}}})";
  Metadata m = sampleMetadata();
  // With offlineBundleURL empty, the expected text has no offline_bundle_url key.
  EXPECT_EQ(json::encode(toJson(m)), want);

  // Once it is set, the key must come right after metadata_url, and decoding the text must give
  // back an equal struct.
  m.offlineBundleURL = "https://updates.example/v1.3.0/offline.tar";
  const std::string text = json::encode(toJson(m));
  EXPECT_NE(text.find(R"("metadata_url":"https://updates.example/stable/latest.json","offline_bundle_url":)"),
            std::string::npos);
  auto back = decodeMetadata(*parsed(text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ReleaseJson, LeavesOutEmptyOptionalKeys) {
  Release r;
  r.schemaVersion = 1;
  r.product = "vexidor";
  r.layoutVersion = 1;
  r.minUpdaterVersion = 1;
  r.version = "v1.0.0";
  // With both optional strings empty, published_at and source_commit are absent, and empty
  // components encode as {}.
  EXPECT_EQ(json::encode(toJson(r)),
            R"({"schema_version":1,"product":"vexidor","layout_version":1,"min_updater_version":1,"version":"v1.0.0",)"
            R"("components":{}})");
  r.publishedAt = "yesterday";
  r.components = sampleMetadata().components;
  // Decodes straight from the toJson value, with no text in between; sourceCommit is still empty
  // and must stay so.
  auto back = decodeRelease(toJson(r));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(ReleaseLayoutJson, RoundTrips) {
  // The second entry's empty legacy list must be absent from the text, and the first keeps
  // ["old.env"].
  ReleaseLayout layout{1, 4, {{"main", "main.env", "config/main.env.tmpl", "config/main.env", {"old.env"}},
                              {"extra", "extra.env", "config/extra.tmpl", "config/extra.env", {}}}};
  const std::string text = json::encode(toJson(layout));
  EXPECT_EQ(text,
            R"({"schema_version":1,"layout_version":4,"configuration":[{"name":"main","persistent":"main.env",)"
            R"("template":"config/main.env.tmpl","target":"config/main.env","legacy_persistent":["old.env"]},)"
            R"({"name":"extra","persistent":"extra.env","template":"config/extra.tmpl","target":"config/extra.env"}]})");
  auto back = decodeReleaseLayout(*parsed(text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, layout);
}

TEST(OfflineManifestJson, RoundTrips) {
  // The map sorts "images/a.tar" before "metadata.json" whatever the order given here.
  OfflineManifest m{1, "vexidor", "v2.0.0", {{"metadata.json", std::string(64, '1')}, {"images/a.tar", std::string(64, '2')}}};
  auto back = decodeOfflineManifest(toJson(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DocumentJson, UnknownKeysAreRefusedOrIgnoredAtEveryLevel) {
  const struct {
    std::string name;
    std::string text;
    std::string unknown;
  } cases[] = {
      {"top level", R"({"schema_version":1,"extra":true})", "extra"},
      {"bundle", R"({"bundle":{"url":"u","mirror":"m"}})", "mirror"},
      {"component", R"({"components":{"api":{"version":"v1.0.0","tag":"x"}}})", "tag"},
  };
  for (const auto& c : cases) {
    auto value = parsed(c.text);
    ASSERT_TRUE(value.has_value());
    auto strict = decodeMetadata(*value);
    ASSERT_FALSE(strict.has_value()) << c.name;
    EXPECT_EQ(strict.error().message(), "json: unknown field \"" + c.unknown + "\"") << c.name;
    auto lenient = decodeMetadata(*value, UnknownKeys::ignore);
    EXPECT_TRUE(lenient.has_value()) << c.name << ": " << lenient.error().message();
  }

  // An unknown key inside a configuration entry, which is decoded by hand rather than by
  // readComponents.
  auto layout = parsed(R"({"schema_version":1,"configuration":[{"name":"a","mode":"0600"}]})");
  EXPECT_EQ(decodeReleaseLayout(*layout).error().message(), "json: unknown field \"mode\"");
  EXPECT_TRUE(decodeReleaseLayout(*layout, UnknownKeys::ignore).has_value());

  // decodeComponents takes the bare components object; "extra" is claimed in ignore mode.
  auto components = decodeComponents(*parsed(R"({"api":{"version":"v1.0.0","extra":1}})"), UnknownKeys::ignore);
  ASSERT_TRUE(components.has_value());
  EXPECT_EQ(components->at("api").version, "v1.0.0");
}

TEST(DocumentJson, WrongTypesNameTheField) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"schema_version":"1"})", "json: cannot unmarshal string into field \"schema_version\" of type int64"},
      {R"({"bundle":{"size":"12"}})", "json: cannot unmarshal string into field \"bundle.size\" of type int64"},
      {R"({"components":{"api":{"ref":7}}})", "json: cannot unmarshal number into field \"components.api.ref\" of type string"},
  };
  // Nested fields are named by dotted paths: "bundle.size", "components.api.ref", and below,
  // "configuration.0.target" with the array index.
  for (const auto& c : cases) EXPECT_EQ(decodeMetadata(*parsed(c.text)).error().message(), c.want) << c.text;
  // An object where the array belongs gets the hand-built message of decodeReleaseLayout.
  EXPECT_EQ(decodeReleaseLayout(*parsed(R"({"configuration":{}})")).error().message(),
            "json: cannot unmarshal object into field \"configuration\" of type array");
  EXPECT_EQ(decodeReleaseLayout(*parsed(R"({"configuration":[{"target":1}]})")).error().message(),
            "json: cannot unmarshal number into field \"configuration.0.target\" of type string");
}

TEST(DecodeStrictJson, AcceptsExactlyOneValue) {
  // Returns how often decode ran along with the message, so each case shows whether decoding
  // happened before the failure.
  const auto decodeCount = [](std::string_view text) {
    int calls = 0;
    Error err = decodeStrictJSON(text, "metadata", [&](const json::Value&) -> Error {
      ++calls;
      return {};
    });
    return std::make_pair(calls, err.message());
  };
  EXPECT_EQ(decodeCount("{}"), std::make_pair(1, std::string()));
  // White space around the single value is accepted.
  EXPECT_EQ(decodeCount(" {} \n\t"), std::make_pair(1, std::string()));
  // Decode runs once on the first value before the second value is refused.
  EXPECT_EQ(decodeCount("{}{}"), std::make_pair(1, std::string("metadata contains multiple JSON values")));
  EXPECT_EQ(decodeCount("{}\n[1]"), std::make_pair(1, std::string("metadata contains multiple JSON values")));
  // With empty input the decoder fails first, so decode never runs.
  EXPECT_EQ(decodeCount(""), std::make_pair(0, std::string("decode metadata: EOF")));

  // Trailing garbage is found after decode has run, and its syntax error carries the decode
  // prefix.
  const auto [calls, message] = decodeCount("{} x");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(message.starts_with("decode metadata: json: ")) << message;
  // Truncated input fails as a syntax error of the first value.
  EXPECT_TRUE(decodeCount("{\"a\":").second.starts_with("decode metadata: json: "));

  // The first value's decode error wins even though a second value follows.
  Error err = decodeStrictJSON("{} {}", "metadata", [](const json::Value&) { return Error::make("json: unknown field \"x\""); });
  EXPECT_EQ(err.message(), "decode metadata: json: unknown field \"x\"");
}

}  // namespace
}  // namespace vx::protocol
