/*
 * Checks the line grammar table by table: trimming and key detection for each raw line, whole-key
 * validation, and how envKeys and missingEnvLines combine to pick out the template assignments a
 * target lacks.
 */
#include "steps/files/env_lines.h"

#include <gtest/gtest.h>

namespace vx::steps::files {
namespace {

TEST(EnvLines, Grammar) {
  struct Case {
    std::string line;
    std::string key;  // empty: not an assignment
    std::string trimmed;
  };
  // Rows with an empty key are not assignments (a comment, an export prefix, a space before "=", a
  // leading digit, a hyphen, no "="), yet trimming still applies to them.
  const std::vector<Case> cases = {
      {"FOO=1", "FOO", "FOO=1"},
      {"FOO=1\r", "FOO", "FOO=1"},
      {"  FOO=1  ", "FOO", "FOO=1"},
      {"\tFOO=a b\r", "FOO", "FOO=a b"},
      {"_x9=", "_x9", "_x9="},
      {"URL=postgres://u:p@h/db?sslmode=disable#frag", "URL", "URL=postgres://u:p@h/db?sslmode=disable#frag"},
      {"Q=\"quoted\" # not a comment", "Q", "Q=\"quoted\" # not a comment"},
      {"", "", ""},
      {"   \r", "", ""},
      {"# FOO=1", "", "# FOO=1"},
      {"export FOO=1", "", "export FOO=1"},
      {"FOO =1", "", "FOO =1"},
      {"1FOO=1", "", "1FOO=1"},
      {"FOO-BAR=1", "", "FOO-BAR=1"},
      {"=1", "", "=1"},
      {"FOO", "", "FOO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmedLine(c.line), c.trimmed) << c.line;
    EXPECT_EQ(assignmentKey(trimmedLine(c.line)), c.key) << c.line;
  }
}

TEST(EnvLines, ValidKeys) {
  for (const char* key : {"A", "_", "a_B9", "SERVER_PUBLIC_HOST"}) EXPECT_TRUE(validEnvKey(key)) << key;
  for (const char* key : {"", "9A", "A-B", "A B", "A=", "Ключ", " A"}) EXPECT_FALSE(validEnvKey(key)) << key;
}

TEST(EnvLines, KeysAndMissingLines) {
  const std::string target = "FOO=x\r\n# BAR=commented\r\n  BAZ=indented\nexport QUX=1\n";
  EXPECT_EQ(envKeys(target), (std::set<std::string, std::less<>>{"FOO", "BAZ"}));

  const std::string tmpl = "# header\nFOO=1\nBAR=2\n\n  QUX=3  \r\nBAR=again\nBAZ=4\n";
  // The target's keys are only FOO and BAZ, because the commented BAR and the exported QUX do not
  // count, so BAR and QUX are missing; the repeated BAR is dropped and QUX loses its spaces and
  // CR.
  EXPECT_EQ(missingEnvLines(tmpl, envKeys(target)), (std::vector<std::string>{"BAR=2", "QUX=3"}));
  EXPECT_EQ(missingEnvLines(tmpl, {}), (std::vector<std::string>{"FOO=1", "BAR=2", "QUX=3", "BAZ=4"}));
  EXPECT_TRUE(missingEnvLines("", {}).empty());
}

}  // namespace
}  // namespace vx::steps::files
