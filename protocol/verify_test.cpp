/*
 * Tests for release document verification. SignedDocumentTest gives each test a temporary
 * directory and an OpenSSL-backed signer. SetUp loads the signer's public key through
 * readPublicKey, so key loading is exercised before any document check. Refusal cases change one
 * member of an otherwise valid document and re-sign it, so the signature passes and only decoding
 * or the contract can fail. Published Ed25519 vectors test verifySignature alone, and
 * ValidateReleaseTest writes release.json files into its own directory.
 */
#include "protocol/verify.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "protocol/documents_json.h"
#include "protocol/errors.h"
#include "release/openssl_signer.h"
#include "release/pem.h"
#include "tests/testkit/temp_dir.h"

namespace vx::protocol {
namespace {

using release::testing::OpensslSigner;

// Serves as both digest and ref suffix, so the sample passes the ref check.
const std::string imageDigest = "sha256:" + std::string(64, 'c');

// Passes every verifyMetadata check for the product and channel the tests use. minUpdaterVersion 3
// matches the installed protocol named in the expected refusal text, so raising it to 4 trips the
// layout check.
Metadata sampleMetadata() {
  Metadata m;
  m.schemaVersion = 1;
  m.product = "vexidor";
  m.layoutVersion = 1;
  m.minUpdaterVersion = 3;
  m.channel = "stable";
  m.version = "v1.3.0";
  m.publishedAt = "2026-12-01T10:00:00Z";
  m.sourceCommit = "abc123";
  m.metadataURL = "https://updates.example/stable/latest.json";
  m.bundle = {"https://updates.example/v1.3.0/deploy.zip", std::string(64, 'b'), 1234};
  m.components["api"] = {"v1.3.0", "registry.example/api", imageDigest, "registry.example/api@" + imageDigest};
  return m;
}

class SignedDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion failure in SetUp stops the test before its body runs.
    auto loaded = readPublicKey(signer.publicKeyPath());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    key = *loaded;
  }

  // The signature text of `data` as the publisher's tools make it.
  std::string sign(const std::string& data) const { return signer.sign(dir.write("document", data)); }

  // `metadata` as JSON with one member changed (a null value removes it).
  static std::string metadataText(const std::string& member = "", json::Value value = nullptr) {
    json::Value doc = toJson(sampleMetadata());
    if (!member.empty()) {
      json::Object* object = &doc.as_object();
      std::string name = member;
      // Splits at the first dot only, so a member like "bundle.sha256" reaches one level of
      // nesting.
      if (const size_t dot = member.find('.'); dot != std::string::npos) {
        object = &object->at(member.substr(0, dot)).as_object();
        name = member.substr(dot + 1);
      }
      // A null value means removal, so a case cannot set a member to JSON null.
      if (value.is_null()) {
        object->erase(name);
      } else {
        (*object)[name] = std::move(value);
      }
    }
    // The signature covers these exact bytes, indentation and final newline included.
    return json::encode(doc, {.indent = "  ", .trailingNewline = true});
  }

  testkit::TempDir dir;
  OpensslSigner signer{dir};
  PublicKey key{};
};

TEST_F(SignedDocumentTest, VerifiesMetadata) {
  const std::string data = metadataText();
  // The extra newline after the signature still verifies because verifySignature trims the
  // signature text.
  auto got = verifyMetadata(data, sign(data) + "\n", key, "vexidor", "stable");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, sampleMetadata());
}

TEST_F(SignedDocumentTest, ChecksTheSignatureBeforeReadingAnything) {
  const std::string data = metadataText();
  const std::string signature = sign(data);
  std::string hexSignature;
  // The signer's raw signature bytes, hex-encoded. The 128 hex characters are all in the base64
  // alphabet and decode to 96 bytes, so the refusal comes from the length check rather than the
  // decoder.
  for (char c : testkit::readFile(dir.join("signature.bin"))) {
    hexSignature += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  const struct {
    std::string name;
    std::string data;
    std::string signature;
    std::string want;
  } cases[] = {
      {"one more space", data + " ", signature, "signature is invalid"},
      {"garbage signed by nobody", "not json", signature, "signature is invalid"},
      {"hexadecimal signature", data, hexSignature, "signature is invalid"},
      {"final padding missing", data, signature.substr(0, 87), "decode signature: illegal base64 data at input byte 87"},
      {"empty signature", data, "", "signature is invalid"},
  };
  for (const auto& c : cases) {
    auto got = verifyMetadata(c.data, c.signature, key, "vexidor", "stable");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST_F(SignedDocumentTest, RefusesMetadataOutsideTheContract) {
  // The ref pins a digest different from the component's own, so only the ref suffix check fails.
  json::Object badRef = toJson(sampleMetadata().components).as_object();
  badRef["api"].as_object()["ref"] = "registry.example/api@sha256:" + std::string(64, 'e');
  const auto component = [](std::string_view field, std::string_view value) {
    json::Object all = toJson(sampleMetadata().components).as_object();
    all["api"].as_object()[field] = value;
    return json::Value(std::move(all));
  };
  // The copied entry is valid in every field, so only its empty name fails, and the message ends
  // with that empty name.
  json::Object unnamed = toJson(sampleMetadata().components).as_object();
  unnamed[""] = unnamed["api"];

  const struct {
    std::string member;
    json::Value value;
    std::string want;
  } cases[] = {
      {"extra", "x", "decode metadata: json: unknown field \"extra\""},
      {"schema_version", 2, "metadata contract is invalid"},
      {"product", "other", "metadata contract is invalid"},
      {"layout_version", 0, "metadata contract is invalid"},
      {"min_updater_version", 0, "metadata contract is invalid"},
      {"channel", "beta", "metadata contract is invalid"},
      {"version", "1.3.0", "metadata contract is invalid"},
      {"min_updater_version", 4, "release requires updater protocol 4, installed protocol is 3"},
      {"bundle.sha256", boost::json::string(std::string(64, 'B')), "metadata bundle is invalid"},
      {"bundle.size", 0, "metadata bundle is invalid"},
      {"components", json::Object(), "metadata components are missing"},
      {"components", badRef, "metadata component is invalid: api"},
      {"components", component("image", ""), "metadata component is invalid: api"},
      {"components", component("version", "v1.3"), "metadata component is invalid: api"},
      {"components", component("digest", std::string(64, 'c')), "metadata component is invalid: api"},
      {"components", unnamed, "metadata component is invalid: "},
  };
  for (const auto& c : cases) {
    // Each case is signed afresh, so the signature always passes.
    const std::string data = metadataText(c.member, c.value);
    auto got = verifyMetadata(data, sign(data), key, "vexidor", "stable");
    ASSERT_FALSE(got.has_value()) << c.member;
    EXPECT_EQ(got.error().message(), c.want) << c.member;
    // Only the protocol refusal carries a code; every other failure reads as internal error
    // through errorCodeOf's fallback.
    const bool protocolRefusal = c.want.starts_with("release requires");
    EXPECT_EQ(errorCodeOf(got.error()), protocolRefusal ? "SYSTEM_UPDATE_LAYOUT_UNSUPPORTED" : "SYSTEM_UPDATE_INTERNAL_ERROR")
        << c.member;
  }
}

TEST_F(SignedDocumentTest, RefusesASecondJsonValue) {
  // The second value is included in the signed bytes, so it is the strict decode that refuses it,
  // not the signature check.
  const std::string data = metadataText() + "{}\n";
  auto got = verifyMetadata(data, sign(data), key, "vexidor", "stable");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "metadata contains multiple JSON values");
}

TEST_F(SignedDocumentTest, VerifiesOfflineManifests) {
  // The files map always holds a valid "metadata.json" entry beside the path under test, so only
  // that path or digest can fail.
  const auto manifest = [](const std::string& path, const std::string& digest) {
    OfflineManifest m{1, "vexidor", "v2.0.0", {{"metadata.json", std::string(64, '1')}, {path, digest}}};
    return json::encode(toJson(m));
  };
  const std::string good = manifest("images/api.tar", std::string(64, '2'));
  auto got = verifyOfflineManifest(good, sign(good), key, "vexidor");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->files.at("images/api.tar"), std::string(64, '2'));

  const std::string digest(64, '3');
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {manifest("/etc/passwd", digest), "offline manifest file is invalid: /etc/passwd"},
      {manifest("../outside", digest), "offline manifest file is invalid: ../outside"},
      {manifest("images/../../outside", digest), "offline manifest file is invalid: images/../../outside"},
      {manifest("images/api.tar", std::string(64, 'F')), "offline manifest file is invalid: images/api.tar"},
      {R"({"schema_version":1,"product":"vexidor","version":"v2.0.0","files":{}})", "offline manifest contract is invalid"},
      {R"({"schema_version":1,"product":"other","version":"v2.0.0","files":{"a":")" + digest + R"("}})",
       "offline manifest contract is invalid"},
      {R"({"schema_version":2,"product":"vexidor","version":"v2.0.0","files":{"a":")" + digest + R"("}})",
       "offline manifest contract is invalid"},
      {R"({"schema_version":1,"product":"vexidor","version":"2.0.0","files":{"a":")" + digest + R"("}})",
       "offline manifest contract is invalid"},
      {R"({"schema_version":1,"product":"vexidor","version":"v2.0.0","files":{"a":")" + digest + R"("},"x":1})",
       "decode offline manifest: json: unknown field \"x\""},
      {R"({"schema_version":1} [])", "offline manifest contains multiple JSON values"},
  };
  for (const auto& c : cases) {
    auto refused = verifyOfflineManifest(c.data, sign(c.data), key, "vexidor");
    ASSERT_FALSE(refused.has_value()) << c.data;
    EXPECT_EQ(refused.error().message(), c.want);
  }
  // Unlike the signature, the data is not trimmed: one trailing newline added after signing breaks
  // verification.
  EXPECT_EQ(verifyOfflineManifest(good + "\n", sign(good), key, "vexidor").error().message(), "signature is invalid");
}

TEST_F(SignedDocumentTest, ReadsOnlyEd25519PemKeys) {
  const std::string missing = dir.join("missing.pub");
  // Binary key bytes with no PEM armour, which stop at the PEM step.
  const std::string der = dir.write("key.der", release::testing::fromHex("302a300506032b6570032100") + std::string(32, 'k'));
  // Valid PEM armour around bytes that are not a key structure, which fail in the PKIX parser.
  const std::string garbled = dir.write("garbled.pub", "-----BEGIN PUBLIC KEY-----\nZm9v\n-----END PUBLIC KEY-----\n");
  // One byte over the limit in the expected message.
  const std::string huge = dir.write("huge.pub", std::string(65537, '\n'));
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "read release public key: open " + missing + ": no such file or directory"},
      {dir.path(), "read release public key: read " + dir.path() + ": is a directory"},
      {huge, "read release public key: file is larger than 65536 bytes"},
      {der, "release public key is not PEM"},
      {garbled, "parse release public key: malformed PKIX public key"},
      {release::testing::writeForeignPublicKey(dir, "rsa"), "release public key must be Ed25519"},
      {release::testing::writeForeignPublicKey(dir, "ec"), "release public key must be Ed25519"},
  };
  for (const auto& c : cases) {
    auto got = readPublicKey(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Every case of Project Wycheproof's Ed25519 vectors: "valid" verifies,
// "invalid" is refused.
TEST(VerifySignature, WycheproofVectors) {
  std::ifstream file(VX_SOURCE_DIR "/release/testdata/wycheproof_ed25519.json");
  ASSERT_TRUE(file.good());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  int64_t checked = 0;
  for (const auto& group : doc->at("testGroups").as_array()) {
    const std::string pem(group.at("publicKeyPem").as_string());
    auto block = release::firstPemBlock(pem);
    ASSERT_TRUE(block.has_value());
    auto key = release::parsePkixPublicKey(block->bytes);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    for (const auto& test : group.at("tests").as_array()) {
      const std::string message = release::testing::fromHex(std::string(test.at("msg").as_string()));
      // Vector signatures are hex; they are base64-encoded so they pass through verifySignature's
      // decoding as a signature file would.
      const std::string signature = release::testing::base64(release::testing::fromHex(std::string(test.at("sig").as_string())));
      // Any result other than "valid" is expected to fail.
      const bool valid = test.at("result").as_string() == "valid";
      const Error err = verifySignature(message, signature, *key);
      EXPECT_EQ(err.ok(), valid) << "tcId " << test.at("tcId").as_int64() << ": " << err.message();
      if (!valid) {
        // The base64 is always well formed, so every refusal, wrong lengths included, must come
        // from verification itself.
        EXPECT_EQ(err.message(), "signature is invalid");
      }
      ++checked;
    }
  }
  // Counting every case guards against silently skipping groups.
  EXPECT_EQ(checked, doc->at("numberOfTests").as_int64());
}

class ValidateReleaseTest : public ::testing::Test {
 protected:
  // Copies the fields Release shares with Metadata in aggregate order, giving a release that
  // matches exactly.
  static Release releaseOf(const Metadata& m) {
    return {m.schemaVersion, m.product, m.layoutVersion, m.minUpdaterVersion, m.version, m.publishedAt, m.sourceCommit,
            m.components};
  }
  testkit::TempDir dir;
};

TEST_F(ValidateReleaseTest, AcceptsAReleaseThatRepeatsTheMetadata) {
  Metadata m = sampleMetadata();
  // The file is pretty-printed; the comparison works on decoded values, not on bytes.
  dir.write("release.json", json::encode(toJson(releaseOf(m)), {.indent = "  ", .trailingNewline = true}));
  EXPECT_FALSE(validateRelease(dir.path(), m));

  // An empty publishedAt is left out of the JSON (checked below) and still matches because both
  // sides are empty.
  m.publishedAt.clear();
  const std::string text = json::encode(toJson(releaseOf(m)));
  ASSERT_EQ(text.find("published_at"), std::string::npos);
  dir.write("release.json", text);
  EXPECT_FALSE(validateRelease(dir.path(), m));
}

TEST_F(ValidateReleaseTest, RefusesAnyDifference) {
  const Metadata m = sampleMetadata();
  // Applies one mutation to an otherwise matching release and encodes it compactly.
  const auto changed = [&](auto change) {
    Release r = releaseOf(m);
    change(r);
    return json::encode(toJson(r));
  };
  const std::string mismatch = "release manifest does not match signed metadata";
  const struct {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"published_at", changed([](Release& r) { r.publishedAt = "later"; }), mismatch},
      {"source_commit", changed([](Release& r) { r.sourceCommit.clear(); }), mismatch},
      {"layout_version", changed([](Release& r) { r.layoutVersion = 2; }), mismatch},
      {"min_updater_version", changed([](Release& r) { r.minUpdaterVersion = 2; }), mismatch},
      {"version", changed([](Release& r) { r.version = "v1.3.1"; }), mismatch},
      {"product", changed([](Release& r) { r.product = "other"; }), mismatch},
      {"extra component", changed([](Release& r) { r.components["web"] = r.components["api"]; }), mismatch},
      {"renamed component", changed([](Release& r) { r.components = {{"web", r.components["api"]}}; }), mismatch},
      {"component ref", changed([](Release& r) { r.components["api"].ref += "x"; }), mismatch},
      {"unknown key", R"({"schema_version":1,"channel":"stable"})", "decode release manifest: json: unknown field \"channel\""},
      {"two values", "{} {}", "release manifest contains multiple JSON values"},
  };
  for (const auto& c : cases) {
    // The same release.json is overwritten for each case.
    dir.write("release.json", c.text);
    EXPECT_EQ(validateRelease(dir.path(), m).message(), c.want) << c.name;
  }
}

TEST_F(ValidateReleaseTest, ReportsAMissingManifest) {
  // The error carries the full path of the file that was tried.
  EXPECT_EQ(validateRelease(dir.path(), sampleMetadata()).message(),
            "read release manifest: open " + dir.join("release.json") + ": no such file or directory");
}

}  // namespace
}  // namespace vx::protocol
