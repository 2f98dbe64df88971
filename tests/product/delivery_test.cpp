// The sample delivery's documents are ones the installer and the update
// service accept as they stand.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/documents_json.h"
#include "updater/config.h"

namespace vx {
namespace {

std::string sample(const std::string& name) {
  // VX_SOURCE_DIR is a string literal joined at compile time; a missing file fails the expectation
  // and yields an empty string, so the decode below fails too.
  std::ifstream in(VX_SOURCE_DIR "/examples/delivery/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SampleDelivery, ReleaseDocumentsDecodeStrictly) {
  protocol::Release release;
  // The callback copies the decoded value out through the capture and returns an empty Error on
  // success, so err reports both parse and decode failures.
  Error err = protocol::decodeStrictJSON(sample("release.json"), "release manifest", [&](const json::Value& v) {
    auto r = protocol::decodeRelease(v);
    if (!r) return r.error();
    release = *r;
    return Error{};
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(release.version, "v1.2.6");
  EXPECT_EQ(release.product, "vexidor");
  EXPECT_EQ(release.components.size(), 7u);
  for (const auto& [name, c] : release.components) {
    EXPECT_TRUE(protocol::isImageDigest(c.digest)) << name;
    // Each component's ref must be exactly its image and digest joined by "@".
    EXPECT_EQ(c.ref, c.image + "@" + c.digest) << name;
    EXPECT_EQ(c.version, release.version) << name;
  }

  protocol::ReleaseLayout layout;
  err = protocol::decodeStrictJSON(sample("release-layout.json"), "release layout", [&](const json::Value& v) {
    auto r = protocol::decodeReleaseLayout(v);
    if (!r) return r.error();
    layout = *r;
    return Error{};
  });
  ASSERT_FALSE(err) << err.message();
  // The layout document must carry the same layout version as the release manifest.
  EXPECT_EQ(layout.layoutVersion, release.layoutVersion);
  ASSERT_EQ(layout.configuration.size(), 3u);
}

TEST(SampleDelivery, UpdaterConfigurationIsValid) {
  // Decoding and validation are separate steps, and each reports its own error.
  auto file = updater::decodeConfig(sample("updater/config.json"));
  ASSERT_TRUE(file) << file.error().message();
  auto config = updater::validate(*file);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->socketPath, "/run/vexidor-updater/updater.sock");
  EXPECT_EQ(config->operationLockPath, "/run/vexidor-installer.lock");
  EXPECT_EQ(config->installRoot, "/opt/vexidor");
  EXPECT_EQ(config->configDir, "/etc/vexidor");
}

}  // namespace
}  // namespace vx
