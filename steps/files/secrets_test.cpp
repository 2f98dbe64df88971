/*
 * Tests ensureSecrets end to end against real files in a temporary directory: which values get
 * replaced, how an error stops the loop, the file mode, and the defaults for id, title and the
 * random source. Most cases feed fixed bytes through a StringReader so the written hex is known in
 * advance; one case uses the system source and checks only the shape of the values.
 */
#include "steps/files/secrets.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "steps/files/env_file.h"
#include "steps/files/mode_of_test.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::files {
namespace {

using namespace std::string_literals;

struct Outcome {
  std::string output;
  std::string error;
};

// Runs the step once and captures both its printed text and its error message; an empty message
// means success.
Outcome runSecrets(EnsureSecretsConfig config, const Context& ctx = Context::background()) {
  StringWriter out;
  Error err = ensureSecrets(std::move(config)).run(ctx, out);
  return {out.str(), err.message()};
}

std::shared_ptr<Reader> bytes(std::string data) { return std::make_shared<StringReader>(std::move(data)); }

TEST(EnsureSecrets, ReplacesOnlyEmptyPlaceholderAndAbsentValues) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<Secret> secrets;
    std::vector<std::string> placeholders;
    std::string random;
    std::string after;
    std::string output;
    std::string error;
  };
  // Bytes are consumed in secret order: in Mixed, A takes one, B two, C one, D is skipped as real,
  // and E, present only in a comment, takes the last three and is appended as a new line. In
  // ZeroBytesStopsAfterEarlierOnes, A is written before B's zero length stops the run, so C is
  // never reached and no count is printed.
  const std::vector<Case> cases = {
      {"Mixed",
       "A=\nB=change-me\nC=x-CHANGE_ME-y\nD=real\n# E=old\n",
       {{"A", 1}, {"B", 2}, {"C", 1}, {"D", 1}, {"E", 3}},
       {},
       "\x00\x01\xab\xff\x10\x7f\x80"s,
       "A=00\nB=01ab\nC=ff\nD=real\n# E=old\nE=107f80\n",
       "Создано секретов: 4\n",
       ""},
      {"NothingToDo", "A=real\n", {{"A", 8}}, {}, "", "A=real\n", "Создано секретов: 0\n", ""},
      {"OwnPlaceholders", "A=change-me\nB=<fill>\n", {{"A", 1}, {"B", 1}}, {"<fill>"}, "\x0f",
       "A=change-me\nB=0f\n", "Создано секретов: 1\n", ""},
      {"ZeroBytesStopsAfterEarlierOnes", "A=\nB=\n", {{"A", 1}, {"B", 0}, {"C", 1}}, {}, "\x42\x43",
       "A=42\nB=\n", "", "secret B: byte length must be positive"},
      {"NegativeBytes", "A=\n", {{"A", -1}}, {}, "", "A=\n", "", "secret A: byte length must be positive"},
      {"ShortRandom", "A=\n", {{"A", 4}}, {}, "\x01\x02", "A=\n", "", "generate secret A: unexpected EOF"},
      {"NoRandom", "A=\n", {{"A", 4}}, {}, "", "A=\n", "", "generate secret A: EOF"},
      {"InvalidKey", "A=\n", {{"A-B", 4}}, {}, "", "A=\n", "", "invalid env key \"A-B\""},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    // Each case starts from a fresh 0644 file, so the after check also proves that a failing case
    // left the file as it was.
    const std::string path = dir.write("app.env", c.before, 0644);
    const Outcome got = runSecrets(
        {.path = path, .secrets = c.secrets, .placeholders = c.placeholders, .random = bytes(c.random)});
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.output, c.output) << c.name;
    EXPECT_EQ(testkit::readFile(path), c.after) << c.name;
  }
}

TEST(EnsureSecrets, SystemRandomGivesHexOfTwiceTheLength) {
  testkit::TempDir dir;
  const std::string path = dir.write("app.env", "DB_PASSWORD=change-me\nHOST=db\n", 0644);
  const Outcome got = runSecrets({.path = path, .secrets = {{"DB_PASSWORD", 24}, {"JWT_SECRET", 32}}});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output, "Создано секретов: 2\n");
  const std::string password = **envValue(path, "DB_PASSWORD");
  const std::string jwt = **envValue(path, "JWT_SECRET");
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{48}"))) << password;
  EXPECT_TRUE(std::regex_match(jwt, std::regex("[0-9a-f]{64}"))) << jwt;
  // Comparing the first 48 digits guards against both values coming from the same bytes.
  EXPECT_NE(password.substr(0, 48), jwt.substr(0, 48));
  // The existing key is rewritten in place and the new key is appended after HOST.
  EXPECT_EQ(testkit::readFile(path), "DB_PASSWORD=" + password + "\nHOST=db\nJWT_SECRET=" + jwt + "\n");
  // The default mode 0600 replaces the file's 0644 when the file is rewritten.
  EXPECT_EQ(modeOf(path), 0600u);
  // One entry left means the temporary file of the atomic write was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(EnsureSecrets, ModeOfRewrittenFile) {
  testkit::TempDir dir;
  const std::string path = dir.write("app.env", "A=\n", 0644);
  EXPECT_EQ(runSecrets({.path = path, .secrets = {{"A", 1}}, .mode = 0640, .random = bytes("\x01")}).error, "");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST(EnsureSecrets, MissingFileFails) {
  testkit::TempDir dir;
  const std::string path = dir.join("app.env");
  const Outcome got = runSecrets({.path = path, .secrets = {{"A", 1}}});
  // Reading the missing file fails before anything is generated, and the step does not create it.
  EXPECT_EQ(got.error, "read env file " + path + ": open " + path + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(EnsureSecrets, CancelledContextTouchesNothing) {
  testkit::TempDir dir;
  const std::string path = dir.write("app.env", "A=\n");
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  StringWriter out;
  Error err = ensureSecrets({.path = path, .secrets = {{"A", 1}}}).run(ctx, out);
  // Cancellation is checked before any read, so the file keeps its content.
  EXPECT_TRUE(err.same(errCanceled()));
  EXPECT_EQ(testkit::readFile(path), "A=\n");
}

TEST(EnsureSecrets, Identity) {
  auto plain = ensureSecrets({});
  EXPECT_EQ(plain.id, "ensure-secrets");
  EXPECT_EQ(plain.title, "Подготовка секретов");
  EXPECT_EQ(plain.description, "");
  auto custom = ensureSecrets({.id = "secrets", .title = "Секреты", .description = "Создаём пароли."});
  EXPECT_EQ(custom.id, "secrets");
  EXPECT_EQ(custom.title, "Секреты");
  EXPECT_EQ(custom.description, "Создаём пароли.");
}

TEST(IsPlaceholder, Substrings) {
  const std::vector<std::string> defaults{"change-me", "CHANGE_ME"};
  struct Case {
    std::string value;
    std::vector<std::string> placeholders;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", defaults, true},
      {"change-me", defaults, true},
      {"pre-CHANGE_ME-post", defaults, true},
      {"Change-Me", defaults, false},
      {"s3cr3t", defaults, false},
      {"anything", {""}, false},
      {"", {}, true},
  };
  // An empty placeholder matches nothing, yet an empty value counts as a placeholder even with no
  // list at all.
  for (const Case& c : cases) EXPECT_EQ(isPlaceholder(c.value, c.placeholders), c.want) << c.value;
}

}  // namespace
}  // namespace vx::steps::files
