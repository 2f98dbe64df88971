/*
 * Tests syncEnvFile through the syncEnv step on real temporary files: creation as a verbatim copy,
 * appending of missing keys, the mode applied in every case, error messages with their prefixes,
 * and that a cancelled context creates nothing.
 */
#include "steps/files/sync_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "steps/files/mode_of_test.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::files {
namespace {

// The inode shows whether a file was replaced by rename or changed in place.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

struct Outcome {
  std::string output;
  std::string error;
};

Outcome runSync(SyncEnvConfig config) {
  StringWriter out;
  Error err = syncEnv(std::move(config)).run(Context::background(), out);
  return {out.str(), err.message()};
}

TEST(SyncEnv, MergesTemplateIntoTarget) {
  struct Case {
    std::string name;
    std::string templateContent;
    std::optional<std::string> target;  // nullopt: missing
    std::string wantTarget;
    std::string wantOutput;  // "%s" stands for the target path
  };
  // The cases show the merge rules: template comments and repeated keys are not appended, a
  // commented target key does not count while an indented one does, the target's CRLF survives
  // while appended lines get plain LF, and a target lacking a final newline gets one first.
  const std::vector<Case> cases = {
      {"CreatedAsCopy", "# comment\nFOO=1\r\n\n  BAR=2\n", std::nullopt, "# comment\nFOO=1\r\n\n  BAR=2\n",
       "Создан %s\n"},
      {"AppendsMissingOnce", "FOO=1\n# comment\nBAR=2\nFOO=3\n", "FOO=x", "FOO=x\nBAR=2\n",
       "Добавлено параметров: 1\n"},
      {"CommentedKeyDoesNotCount", "FOO=1\n", "# FOO=x\n", "# FOO=x\nFOO=1\n", "Добавлено параметров: 1\n"},
      {"IndentedKeyCounts", "FOO=1\nBAR=2\n", "  FOO=x\n", "  FOO=x\nBAR=2\n", "Добавлено параметров: 1\n"},
      {"KeepsCRLF", "A=1\nB=2\r\nC=3\n", "A=x\r\n", "A=x\r\nB=2\nC=3\n", "Добавлено параметров: 2\n"},
      {"EmptyTarget", "  B=2  \n", "", "B=2\n", "Добавлено параметров: 1\n"},
      {"ValuesWithHashAndEquals", "URL=a=b#c\n", "X=1\n", "X=1\nURL=a=b#c\n", "Добавлено параметров: 1\n"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const std::string tmpl = dir.write("app.env.example", c.templateContent);
    const std::string target = dir.join("app.env");
    if (c.target) dir.write("app.env", *c.target, 0644);
    const Outcome got = runSync({.templatePath = tmpl, .target = target});
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(testkit::readFile(target), c.wantTarget) << c.name;
    std::string wantOutput = c.wantOutput;
    // The target path is only known once the temporary directory exists, so it is spliced into the
    // expected text here.
    if (auto at = wantOutput.find("%s"); at != std::string::npos) wantOutput.replace(at, 2, target);
    EXPECT_EQ(got.output, wantOutput) << c.name;
    // Every case, created or merged, ends with the default 0600 whatever mode the target had.
    EXPECT_EQ(modeOf(target), 0600u) << c.name;
    // Two entries, template and target, mean no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << c.name;
  }
}

TEST(SyncEnv, CompleteTargetOnlyGetsItsMode) {
  testkit::TempDir dir;
  const std::string tmpl = dir.write("app.env.example", "A=1\nB=2\n");
  const std::string target = dir.write("app.env", "B=x\nA=y", 0644);
  const ino_t before = inodeOf(target);
  const Outcome got = runSync({.templatePath = tmpl, .target = target, .mode = 0640});
  EXPECT_EQ(got.error, "");
  // With nothing missing the count is 0, and the unterminated last line is left as it is.
  EXPECT_EQ(got.output, "Добавлено параметров: 0\n");
  EXPECT_EQ(testkit::readFile(target), "B=x\nA=y");
  // The same inode shows no rewrite happened, only chmod.
  EXPECT_EQ(inodeOf(target), before);
  EXPECT_EQ(modeOf(target), 0640u);
}

TEST(SyncEnv, CreatesTargetDirectoryAndMode) {
  testkit::TempDir dir;
  const std::string tmpl = dir.write("app.env.example", "A=1\n");
  const std::string target = dir.join("config/app.env");
  // The config directory does not exist yet; writeAtomic creates it before writing the file.
  const Outcome got = runSync({.templatePath = tmpl, .target = target, .mode = 0640});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output, "Создан " + target + "\n");
  EXPECT_EQ(testkit::readFile(target), "A=1\n");
  EXPECT_EQ(modeOf(target), 0640u);
}

TEST(SyncEnv, Errors) {
  testkit::TempDir dir;
  const std::string tmpl = dir.write("app.env.example", "A=1\n");
  const std::string file = dir.write("file", "x");
  const std::string missing = dir.join("missing.example");
  const std::string huge = dir.write("huge.env", "");
  // One byte over the 8388608-byte read limit, so that reading this file hits the size error.
  ASSERT_EQ(::truncate(huge.c_str(), 8 * 1024 * 1024 + 1), 0);
  struct Case {
    std::string templatePath;
    std::string target;
    std::string want;
  };
  // One case per failure point, in order: template unreadable, template too large, target stat
  // failing because a path part is a file, target being a directory, target too large.
  const std::vector<Case> cases = {
      {missing, dir.join("app.env"),
       "read env template " + missing + ": open " + missing + ": no such file or directory"},
      {huge, dir.join("app.env"), "read env template " + huge + ": file is larger than 8388608 bytes"},
      {tmpl, file + "/app.env",
       "stat env target " + file + "/app.env: stat " + file + "/app.env: not a directory"},
      {tmpl, dir.path(), "read env target " + dir.path() + ": read " + dir.path() + ": is a directory"},
      {tmpl, huge, "read env target " + huge + ": file is larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    const Outcome got = runSync({.templatePath = c.templatePath, .target = c.target});
    EXPECT_EQ(got.error, c.want);
    EXPECT_EQ(got.output, "");
  }
  // None of the failures may create the target.
  EXPECT_FALSE(std::filesystem::exists(dir.join("app.env")));
}

TEST(SyncEnv, Identity) {
  auto plain = syncEnv({});
  EXPECT_EQ(plain.id, "sync-env");
  EXPECT_EQ(plain.title, "Подготовка конфигурации");
  EXPECT_EQ(plain.description, "");
  auto custom = syncEnv({.id = "sync-server-env", .title = "Сервер", .description = "Готовим server.env."});
  EXPECT_EQ(custom.id, "sync-server-env");
  EXPECT_EQ(custom.title, "Сервер");
  EXPECT_EQ(custom.description, "Готовим server.env.");
}

TEST(SyncEnv, CancelledContextTouchesNothing) {
  testkit::TempDir dir;
  const std::string tmpl = dir.write("app.env.example", "A=1\n");
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  StringWriter out;
  Error err = syncEnv({.templatePath = tmpl, .target = dir.join("app.env")}).run(ctx, out);
  EXPECT_TRUE(err.same(errCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir.join("app.env")));
}

}  // namespace
}  // namespace vx::steps::files
