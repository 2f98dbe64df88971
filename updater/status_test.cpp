/*
 * Tests Status encoding and decoding with a status that fills every field. The tests check exact
 * key order and that <, & and > are escaped in the file form. They also check a round trip back to
 * an equal Status, and that decoding keeps unset fields and rejects bad documents without changing
 * anything.
 */
#include "updater/status.h"

#include <gtest/gtest.h>

namespace vx::updater {
namespace {

// Every top-level field is set, so every key appears. The metadata's published_at, source_commit
// and metadata_url stay empty but are still written inside latest, unlike empty top-level fields.
Status fullStatus() {
  Status s;
  s.state = "failed";
  s.mode = "online";
  s.operationID = "1797320506918903869";
  s.currentVersion = "v1.2.0";
  s.availableVersion = "v1.3.0";
  s.updateAvailable = true;
  s.progress = 65;
  s.messageCode = "SYSTEM_UPDATE_FAILED";
  s.message = "Update failed <&>";
  s.errorCode = "MANUAL_UPDATE_REQUIRED";
  s.error = "Manual update is required by the host security policy";
  s.reason = "SECURITY_POLICY_DENIED";
  s.archiveURL = "https://updates.example/v1.3.0/deploy.zip?a=1&b=2";
  s.manualCommand = "vexidor-installer update";
  // The fractional seconds survive encoding: ".12" appears as ".12" in the expected file.
  s.startedAt = *parseRFC3339("2026-12-15T07:05:00.12Z");
  s.finishedAt = *parseRFC3339("2026-12-15T07:06:00Z");
  protocol::Metadata m;
  m.schemaVersion = 1;
  m.product = "vexidor";
  m.layoutVersion = 1;
  m.minUpdaterVersion = 3;
  m.channel = "stable";
  m.version = "v1.3.0";
  m.bundle = {"https://updates.example/d.zip", std::string(64, 'b'), 10};
  m.components["api"] = {"v1.3.0", "r/api", "sha256:" + std::string(64, 'c'), "r/api@sha256:" + std::string(64, 'c')};
  s.latest = m;
  s.components = m.components;
  return s;
}

// A default Status encodes only state, update_available and progress, in both the compact and the
// indented form.
TEST(Status, EncodesAFreshStatusWithItsThreeKeys) {
  EXPECT_EQ(json::encode(toJson(Status{})), R"({"state":"idle","update_available":false,"progress":0})");
  EXPECT_EQ(encodeStatusFile(Status{}), "{\n  \"state\": \"idle\",\n  \"update_available\": false,\n  \"progress\": 0\n}\n");
}

TEST(Status, EncodesEveryKeyInOrder) {
  const std::string c(64, 'c');
  const std::string want = R"({
  "state": "failed",
  "mode": "online",
  "operation_id": "1797320506918903869",
  "current_version": "v1.2.0",
  "available_version": "v1.3.0",
  "update_available": true,
  "progress": 65,
  "message_code": "SYSTEM_UPDATE_FAILED",
  "message": "Update failed \u003c\u0026\u003e",
  "error_code": "MANUAL_UPDATE_REQUIRED",
  "error": "Manual update is required by the host security policy",
  "reason": "SECURITY_POLICY_DENIED",
  "archive_url": "https://updates.example/v1.3.0/deploy.zip?a=1\u0026b=2",
  "command": "vexidor-installer update",
  "started_at": "2026-12-15T07:05:00.12Z",
  "finished_at": "2026-12-15T07:06:00Z",
  "latest": {
    "schema_version": 1,
    "product": "vexidor",
    "layout_version": 1,
    "min_updater_version": 3,
    "channel": "stable",
    "version": "v1.3.0",
    "published_at": "",
    "source_commit": "",
    "metadata_url": "",
    "bundle": {
      "url": "https://updates.example/d.zip",
      "sha256": ")" + std::string(64, 'b') + R"(",
      "size": 10
    },
    "components": {
      "api": {
        "version": "v1.3.0",
        "image": "r/api",
        "digest": "sha256:)" + c + R"(",
        "ref": "r/api@sha256:)" + c + R"("
      }
    }
  },
  "components": {
    "api": {
      "version": "v1.3.0",
      "image": "r/api",
      "digest": "sha256:)" + c + R"(",
      "ref": "r/api@sha256:)" + c + R"("
    }
  }
}
)";
  EXPECT_EQ(encodeStatusFile(fullStatus()), want);
}

TEST(Status, DecodesWhatItWrites) {
  Status back;
  // decodeStatus returns an empty Error on success, so ASSERT_FALSE asserts that decoding
  // succeeded.
  ASSERT_FALSE(decodeStatus(encodeStatusFile(fullStatus()), back));
  EXPECT_EQ(back, fullStatus());
}

// Unknown keys are ignored, and fields missing from the document keep their earlier values.
TEST(Status, DecodesLenientlyOverCurrentValues) {
  Status s;
  s.currentVersion = "v1.0.0";
  ASSERT_FALSE(decodeStatus(R"({"state":"running","mode":"offline","future_key":{"a":1},"progress":40})", s));
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.mode, "offline");
  EXPECT_EQ(s.progress, 40);
  EXPECT_EQ(s.currentVersion, "v1.0.0");

  // A broken document changes nothing.
  const Status before = s;
  // A wrongly typed field, an unparsable time, truncated JSON and a non-object each fail and leave
  // s equal to before.
  for (std::string_view bad : {R"({"state":"idle","progress":"high"})", R"({"started_at":"yesterday"})", "{", "[]"}) {
    EXPECT_TRUE(decodeStatus(bad, s)) << bad;
    EXPECT_EQ(s, before) << bad;
  }
}

}  // namespace
}  // namespace vx::updater
