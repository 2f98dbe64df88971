/*
 * Tests envValue, setEnvValue and isSecretKey against real files in a temporary directory. The
 * tables fix which lines count as assignments, the exact error messages, and the content and mode
 * a rewrite produces, 0600 unless another mode is given. hugeFile supplies an oversized file for
 * the size limit. One test confirms that refused calls leave the file, its mode and the directory
 * tree untouched.
 */
#include "steps/files/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "steps/files/mode_of_test.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::files {
namespace {

// A file of kMaxEnvFileSize + 1 bytes that costs no disk space.
std::string hugeFile(const testkit::TempDir& dir) {
  const std::string path = dir.write("huge.env", "A=1\n");
  // truncate extends the four-byte file to one byte over the limit as a sparse file, which
  // readEnvFile must refuse.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxEnvFileSize + 1)), 0);
  return path;
}

TEST(EnvValue, ReadsTheLastAssignment) {
  struct Case {
    std::string content;
    std::string key;
    std::optional<std::string> want;
  };
  // Comments, "export" prefixes and a space before '=' do not make an assignment. Quotes, inline
  // '#' and extra '=' stay part of the raw value.
  const std::vector<Case> cases = {
      {"A=1\nA=2\n", "A", "2"},
      {"  A=x y # z\r\n", "A", "x y # z"},
      {"A=\"quoted\"", "A", "\"quoted\""},
      {"A==b=c\n", "A", "=b=c"},
      {"A=\n", "A", ""},
      {"# A=1\nexport A=2\nA =3\n", "A", std::nullopt},
      {"AB=1\n", "A", std::nullopt},
      {"B=1\n", "AB", std::nullopt},
      {"", "A", std::nullopt},
  };
  testkit::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("app.env", c.content);
    auto got = envValue(path, c.key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
}

TEST(EnvValue, Errors) {
  testkit::TempDir dir;
  const std::string file = dir.write("app.env", "A=1\n");
  const std::string missing = dir.join("missing.env");
  const std::string huge = hugeFile(dir);
  struct Case {
    std::string path;
    std::string key;
    std::string want;
  };
  // A directory opens but fails on read. The missing file's ENOENT stays inside the wrapped error,
  // and the check after the loop relies on that.
  const std::vector<Case> cases = {
      {file, "9A", "invalid env key \"9A\""},
      {file, "A-B", "invalid env key \"A-B\""},
      {file, "", "invalid env key \"\""},
      {missing, "A", "read env file " + missing + ": open " + missing + ": no such file or directory"},
      {dir.path(), "A", "read env file " + dir.path() + ": read " + dir.path() + ": is a directory"},
      {huge, "A", "read env file " + huge + ": file is larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    auto got = envValue(c.path, c.key);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_TRUE(hasErrno(envValue(missing, "A").error(), ENOENT));
}

TEST(SetEnvValue, RewritesTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string key;
    std::string value;
    std::string after;
  };
  // Each existing file is written with mode 0644, and every rewrite must come back as 0600. In
  // KeepsIndentDropsCR, untouched lines keep their indent while the replaced line is written fresh
  // as key=value.
  const std::vector<Case> cases = {
      {"ReplacesFirstDropsLater", "A=1\nB=2\nA=2\n", "A", "3", "A=3\nB=2\n"},
      {"KeepsIndentDropsCR", "  B=1\r\n# c\r\n  A=1\r\n", "A", "x", "  B=1\n# c\nA=x\n"},
      {"MissingFile", std::nullopt, "A", "1", "A=1\n"},
      {"EmptyFile", "", "A", "1", "A=1\n"},
      {"OnlyNewline", "\n", "A", "1", "A=1\n"},
      {"NoFinalNewline", "B=2", "A", "1", "B=2\nA=1\n"},
      {"KeepsBlankLines", "B=2\n\n", "A", "1", "B=2\n\nA=1\n"},
      {"CommentsDoNotCount", "# A=1\nexport A=2\n", "A", "3", "# A=1\nexport A=2\nA=3\n"},
      {"ValueKeptVerbatim", "A=old\n", "A", " b=c # d ", "A= b=c # d \n"},
      {"EmptyValue", "A=old\n", "A", "", "A=\n"},
      {"SameValueRewritten", "A=1\r\n", "A", "1", "A=1\n"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const std::string path = dir.join("app.env");
    if (c.before) dir.write("app.env", *c.before, 0644);
    ASSERT_FALSE(setEnvValue(path, c.key, c.value)) << c.name;
    EXPECT_EQ(testkit::readFile(path), c.after) << c.name;
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
  }
}

TEST(SetEnvValue, CreatesMissingDirectoriesWithTheMode) {
  testkit::TempDir dir;
  const std::string path = dir.join("etc/app/app.env");
  ASSERT_FALSE(setEnvValue(path, "A", "1", 0640));
  EXPECT_EQ(testkit::readFile(path), "A=1\n");
  EXPECT_EQ(modeOf(path), 0640u);
  // The created directory gets 0755, independent of the 0640 given for the file.
  EXPECT_EQ(modeOf(dir.join("etc/app")), 0755u);
}

TEST(SetEnvValue, RefusesBeforeTouchingTheFile) {
  testkit::TempDir dir;
  const std::string existing = dir.write("app.env", "A=1\r\n", 0644);
  const std::string missing = dir.join("sub/new.env");
  const std::string huge = hugeFile(dir);
  struct Case {
    std::string path;
    std::string key;
    std::string value;
    std::string want;
  };
  // Both "\n" and "\r" are refused. For the missing path, the refusal must come before the "sub"
  // directory is created.
  const std::vector<Case> cases = {
      {existing, "A", "1\n2", "env value for A contains a line break"},
      {existing, "A", "1\r", "env value for A contains a line break"},
      {missing, "A", "x\ny", "env value for A contains a line break"},
      {existing, "1A", "x", "invalid env key \"1A\""},
      {existing, "A-B", "x", "invalid env key \"A-B\""},
      {dir.path(), "A", "x", "read env file " + dir.path() + ": read " + dir.path() + ": is a directory"},
      {huge, "A", "x", "read env file " + huge + ": file is larger than 8388608 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(setEnvValue(c.path, c.key, c.value).message(), c.want);
  // None of the refused calls rewrote the CRLF content or changed the 0644 mode.
  EXPECT_EQ(testkit::readFile(existing), "A=1\r\n");
  EXPECT_EQ(modeOf(existing), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir.join("sub")));
  // The oversized file was not shortened by the refused rewrite.
  EXPECT_EQ(std::filesystem::file_size(huge), kMaxEnvFileSize + 1);
}

TEST(SetEnvValue, ThenEnvValueReadsIt) {
  testkit::TempDir dir;
  const std::string path = dir.write("app.env", "A=1\nA=2\n");
  // The later duplicate is dropped, so envValue, which reads the last assignment, sees the new
  // value.
  ASSERT_FALSE(setEnvValue(path, "A", "3"));
  EXPECT_EQ(testkit::readFile(path), "A=3\n");
  EXPECT_EQ(*envValue(path, "A"), "3");
}

TEST(IsSecretKey, LooksForSecretWords) {
  struct Case {
    std::string key;
    bool want;
  };
  // Case is ignored, but each word must appear whole and contiguous, so PASS_WORD and TOKE do not
  // count.
  const std::vector<Case> cases = {
      {"POSTGRES_PASSWORD", true}, {"db_password", true}, {"API_TOKEN", true},  {"JWT_SECRET", true},
      {"MONKEY", true},            {"SecretName", true},  {"HOST", false},      {"SERVER_PORT", false},
      {"", false},                 {"PASS_WORD", false},  {"TOKE", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSecretKey(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace vx::steps::files
