/*
 * Tests the exact line format and the switch of output. The cases cover no fields, plain values, a
 * value with spaces, one with a newline and quotes beside an empty value, and one holding "=".
 */
#include "updater/log.h"

#include <gtest/gtest.h>

namespace vx::updater {
namespace {

TEST(Log, WritesOneParseableLine) {
  const SystemTime time = *parseRFC3339("2026-12-15T07:05:00.12Z");
  const struct {
    std::vector<LogField> fields;
    std::string want;
  } cases[] = {
      {{}, "2026-12-15T07:05:00.12Z ERROR kelvane request failed\n"},
      {{{"status", "502"}, {"code", "SYSTEM_UPDATE_CHECK_FAILED"}},
       "2026-12-15T07:05:00.12Z ERROR kelvane request failed status=502 code=SYSTEM_UPDATE_CHECK_FAILED\n"},
      {{{"error", "download returned HTTP 404"}},
       "2026-12-15T07:05:00.12Z ERROR kelvane request failed error=\"download returned HTTP 404\"\n"},
      {{{"error", "line\nbreak \"quoted\""}, {"mode", ""}},
       "2026-12-15T07:05:00.12Z ERROR kelvane request failed error=\"line\\nbreak \\\"quoted\\\"\" mode=\"\"\n"},
      {{{"path", "a=b"}}, "2026-12-15T07:05:00.12Z ERROR kelvane request failed path=\"a=b\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogRecord(time, "kelvane request failed", c.fields), c.want);
  }
}

TEST(Log, SendsRecordsToTheChosenOutput) {
  StringWriter out;
  Writer& previous = setLogOutput(out);
  logError("updater stopped", {{"error", "boom"}});
  // Restored before any expectation, so a failure does not leave later tests writing into this
  // writer.
  setLogOutput(previous);
  const std::string line = out.str();
  EXPECT_TRUE(line.ends_with(" ERROR updater stopped error=boom\n")) << line;
  // The real clock was used, so only the shape is checked: the text up to the first space must
  // parse back as a time.
  EXPECT_TRUE(parseRFC3339(line.substr(0, line.find(' '))));
}

}  // namespace
}  // namespace vx::updater
