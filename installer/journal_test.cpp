/*
 * Tests the operation journal: its JSON file form, how prepareJournalPlan starts, resumes, skips
 * or refuses an update journal, how loading rejects foreign files, and how persist reports each
 * failing stage. Fixture builds a product whose identity and previous-release hooks read the
 * fixture's own fields, and a three-step plan whose steps log their IDs in `ran` and fail at
 * `failAt`. run() prepares that plan and runs its steps in order, stopping at the first error, so
 * a test can change fields between two runs to act out a retry or a new target. Journals are
 * compared as whole text after journalText masks the time stamp.
 */
#include "installer/journal.h"

#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "tests/testkit/temp_dir.h"

namespace vx::installer {
namespace {

using testkit::readFile;

// The journal file with its time stamp replaced by "T".
std::string journalText(const std::string& path) {
  std::string text = readFile(path);
  // Matches an RFC 3339 UTC stamp whose optional fraction must end in a nonzero digit, so trailing
  // zeros are expected to be trimmed: 120 ms reads ".12", and whole seconds have no fraction at
  // all.
  static const std::regex stamp(R"("updated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z")");
  // Checking for the stamp first keeps the replacement below from quietly passing a journal that
  // has no updated_at at all.
  EXPECT_TRUE(std::regex_search(text, stamp)) << text;
  return std::regex_replace(text, stamp, "\"updated_at\": \"T\"");
}

// Each call to product() or plan() builds fresh objects from the current fields, so a change to
// identity, previous or failAt takes effect on the next run().
struct Fixture {
  testkit::TempDir dir;
  std::string identity = "sha256:aa";
  std::string previous = "v1.2.5";
  std::vector<std::string> ran;
  std::string failAt;

  Product product() {
    Product p;
    p.name = "Vexidor";
    p.version = "v1.2.6";
    p.journalPath = dir.join("state/operation.json");
    // Both hooks capture `this` and read the fields when called, so the Product must not outlive
    // its Fixture.
    p.operationIdentity = [this](const Operation&) { return Result<std::string>(identity); };
    p.currentRelease = [this](const Operation&) { return Result<std::string>(previous); };
    return p;
  }

  workflow::Plan plan() {
    workflow::Plan plan{"Vexidor", "v1.2.6", "update", {}};
    for (std::string id : {"a", "b", "c"}) {
      // Each step captures its own copy of `id`; with failAt empty no step fails, because every ID
      // is nonempty.
      plan.steps.push_back({id, "T" + id, "", [this, id](const Context&, Writer& out) -> Error {
                              ran.push_back(id);
                              (void)out.write("ran " + id + "\n");
                              return id == failAt ? Error::make("boom") : Error{};
                            }});
    }
    return plan;
  }

  // Prepares and runs the plan; returns the output and the run's error.
  std::pair<std::string, Error> run() {
    // Always the "update" operation, the only one the journal wraps; a prepare error returns
    // before any step runs, with empty output.
    auto prepared = prepareJournalPlan("update", product(), plan());
    if (!prepared) return {"", prepared.error()};
    std::string out;
    // Output is collected per step, so on a failure the caller still sees what the earlier steps
    // and the failing step wrote.
    for (const auto& step : prepared->steps) {
      StringWriter w;
      Error err = step.run(Context::background(), w);
      out += w.str();
      if (err) return {out, err};
    }
    return {out, {}};
  }
};

// Keys appear in a fixed order, and empty optional fields (previous_release, current_step,
// completed_steps) are left out of the first form.
TEST(OperationJournal, EncodesTheDocumentedForm) {
  OperationJournal journal;
  journal.product = "Vexidor";
  journal.version = "v1.2.6";
  journal.operation = "update";
  journal.identity = "sha256:aa";
  journal.state = "running";
  journal.attempts = 1;
  // 120 ms past a whole second is expected to encode as ".12", with the trailing zero dropped.
  journal.updatedAt = SystemTime(std::chrono::seconds(1797318300)) + std::chrono::milliseconds(120);
  EXPECT_EQ(encodeOperationJournal(journal),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"product\": \"Vexidor\",\n"
            "  \"version\": \"v1.2.6\",\n"
            "  \"operation\": \"update\",\n"
            "  \"identity\": \"sha256:aa\",\n"
            "  \"state\": \"running\",\n"
            "  \"attempts\": 1,\n"
            "  \"updated_at\": \"2026-12-15T07:05:00.12Z\"\n"
            "}\n");
  // Filling the optional fields puts each key at its fixed place; completed_steps becomes a nested
  // array indented four spaces.
  journal.previousRelease = "v1.2.5";
  journal.currentStep = "c";
  journal.completed = {"a", "b"};
  // A whole-second time drops the fraction entirely rather than writing ".0".
  journal.updatedAt = SystemTime(std::chrono::seconds(1797318300));
  EXPECT_EQ(encodeOperationJournal(journal),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"product\": \"Vexidor\",\n"
            "  \"version\": \"v1.2.6\",\n"
            "  \"operation\": \"update\",\n"
            "  \"identity\": \"sha256:aa\",\n"
            "  \"previous_release\": \"v1.2.5\",\n"
            "  \"state\": \"running\",\n"
            "  \"current_step\": \"c\",\n"
            "  \"completed_steps\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"attempts\": 1,\n"
            "  \"updated_at\": \"2026-12-15T07:05:00Z\"\n"
            "}\n");
}

// Preparing alone writes the journal: state running, first attempt, and no previous_release key
// because the hook returned an empty release.
TEST(PrepareJournalPlan, FirstUpdateStartsARunningJournal) {
  Fixture f;
  f.previous = "";
  auto prepared = prepareJournalPlan("update", f.product(), f.plan());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  const std::string path = f.product().journalPath;
  EXPECT_EQ(journalText(path),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"product\": \"Vexidor\",\n"
            "  \"version\": \"v1.2.6\",\n"
            "  \"operation\": \"update\",\n"
            "  \"identity\": \"sha256:aa\",\n"
            "  \"state\": \"running\",\n"
            "  \"attempts\": 1,\n"
            "  \"updated_at\": \"T\"\n"
            "}\n");
  // The journal file must be mode 0600 and its newly created directory 0750, and the temporary
  // file used for the atomic replace must be gone.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(f.dir.join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

// A failure at step c leaves a failed journal that still names c as current, lists a and b as done
// and keeps the previous release read on the first attempt.
TEST(PrepareJournalPlan, ResumesAfterAFailedStep) {
  Fixture f;
  f.failAt = "c";
  auto [firstOut, firstErr] = f.run();
  EXPECT_EQ(firstErr.message(), "boom");
  const std::string path = f.product().journalPath;
  auto failed = loadOperationJournal(path);
  ASSERT_TRUE(failed.has_value() && failed->has_value());
  EXPECT_EQ((*failed)->state, "failed");
  EXPECT_EQ((*failed)->currentStep, "c");
  EXPECT_EQ((*failed)->completed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*failed)->previousRelease, "v1.2.5");

  f.failAt.clear();
  f.ran.clear();
  // The retry skips a and b with a message instead of running them, runs only c, clears
  // current_step and counts a second attempt.
  auto [out, err] = f.run();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "Стадия a уже завершена, пропускаем\nСтадия b уже завершена, пропускаем\nran c\n");
  EXPECT_EQ(f.ran, (std::vector<std::string>{"c"}));
  EXPECT_EQ(journalText(path),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"product\": \"Vexidor\",\n"
            "  \"version\": \"v1.2.6\",\n"
            "  \"operation\": \"update\",\n"
            "  \"identity\": \"sha256:aa\",\n"
            "  \"previous_release\": \"v1.2.5\",\n"
            "  \"state\": \"completed\",\n"
            "  \"completed_steps\": [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "    \"c\"\n"
            "  ],\n"
            "  \"attempts\": 2,\n"
            "  \"updated_at\": \"T\"\n"
            "}\n");
}

// Once an update completed, preparing the same identity again fails with the shared "already
// completed" error and leaves the file byte for byte unchanged, time stamp included.
TEST(PrepareJournalPlan, CompletedSameIdentityIsANoOp) {
  Fixture f;
  ASSERT_FALSE(f.run().second);
  const std::string path = f.product().journalPath;
  const std::string before = readFile(path);
  auto prepared = prepareJournalPlan("update", f.product(), f.plan());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().same(errOperationAlreadyCompleted()));
  EXPECT_EQ(readFile(path), before);
}

// An unfinished journal for one identity blocks an update with another identity.
TEST(PrepareJournalPlan, OtherIdentity) {
  Fixture f;
  f.failAt = "b";
  f.run();
  f.identity = "sha256:bb";
  auto blocked = prepareJournalPlan("update", f.product(), f.plan());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "incomplete operation journal belongs to a different release");

  // After the other target completed, a new target starts afresh.
  f.identity = "sha256:aa";
  // Finishing the original target first turns the journal into a completed one, which a new
  // identity may then replace.
  f.failAt.clear();
  ASSERT_FALSE(f.run().second);
  f.identity = "sha256:bb";
  f.previous = "v1.2.6";
  // The new target starts a fresh journal: its own identity, the newly read previous release, one
  // attempt and no completed steps.
  ASSERT_TRUE(prepareJournalPlan("update", f.product(), f.plan()).has_value());
  auto fresh = loadOperationJournal(f.product().journalPath);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->identity, "sha256:bb");
  EXPECT_EQ((*fresh)->previousRelease, "v1.2.6");
  EXPECT_EQ((*fresh)->attempts, 1);
  EXPECT_TRUE((*fresh)->completed.empty());
}

// Every operation other than update gets its plan back unchanged, and its steps still run; no
// journal file and not even the state directory is created.
TEST(PrepareJournalPlan, OnlyUpdatesUseTheJournal) {
  Fixture f;
  for (const char* op : {"install", "apply", "health", "rollback", "uninstall", "preflight"}) {
    auto prepared = prepareJournalPlan(op, f.product(), f.plan());
    ASSERT_TRUE(prepared.has_value());
    StringWriter out;
    EXPECT_FALSE(prepared->steps[0].run(Context::background(), out));
  }
  EXPECT_FALSE(pathExists(f.product().journalPath));
  EXPECT_FALSE(pathExists(f.dir.join("state")));
}

// Each hook error is wrapped with a prefix naming the hook that failed.
TEST(PrepareJournalPlan, HookFailures) {
  Fixture f;
  Product identityFails = f.product();
  identityFails.operationIdentity = [](const Operation&) { return Result<std::string>(fail(Error::make("no"))); };
  Product releaseFails = f.product();
  releaseFails.currentRelease = [](const Operation&) { return Result<std::string>(fail(Error::make("no"))); };
  EXPECT_EQ(prepareJournalPlan("update", identityFails, f.plan()).error().message(),
            "build operation identity: no");
  EXPECT_EQ(prepareJournalPlan("update", releaseFails, f.plan()).error().message(), "read previous release: no");
}

TEST(LoadOperationJournal, RefusesForeignContent) {
  testkit::TempDir dir;
  struct Case {
    const char* content;
    std::string wantErr;
  };
  // A wrong or missing schema_version and an empty identity count as invalid; a wrong value type
  // and broken JSON fail in decoding with the decoder's message after the prefix.
  const Case cases[] = {
      {R"({"schema_version": 2, "identity": "x"})", "operation journal is invalid"},
      {R"({"schema_version": 1, "identity": ""})", "operation journal is invalid"},
      {R"({"identity": "x"})", "operation journal is invalid"},
      {R"({"schema_version": 1, "identity": "x", "attempts": "1"})",
       "decode operation journal: json: cannot unmarshal string into field \"attempts\" of type int"},
      {"{", "decode operation journal: "},
  };
  for (const Case& c : cases) {
    auto got = loadOperationJournal(dir.write("j.json", c.content));
    ASSERT_FALSE(got.has_value()) << c.content;
    EXPECT_THAT(got.error().message(), testing::StartsWith(c.wantErr));
  }
  // Keys the reader does not know are ignored rather than refused.
  auto unknownKeys = loadOperationJournal(dir.write("j.json", R"({"schema_version": 1, "identity": "x", "new": 1})"));
  ASSERT_TRUE(unknownKeys.has_value()) << unknownKeys.error().message();
  EXPECT_EQ((*unknownKeys)->identity, "x");
  // A missing file is no journal and no error, while a path that cannot be read as a file, here a
  // directory, is an error.
  auto missing = loadOperationJournal(dir.join("missing.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto unreadable = loadOperationJournal(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(), testing::StartsWith("read operation journal: "));
}

TEST(OperationJournalPersist, ReportsEachStage) {
  testkit::TempDir dir;
  const std::string blocker = dir.write("file", "");
  OperationJournal underFile;
  // A regular file in the middle of the path makes directory creation the failing stage.
  underFile.path = blocker + "/sub/operation.json";
  EXPECT_THAT(underFile.persist().message(), testing::StartsWith("create operation journal directory: "));

  // An old temporary file of another mode is replaced, not reused.
  OperationJournal journal;
  journal.identity = "x";
  journal.path = dir.join("operation.json");
  // A leftover temporary file of mode 0644 must not carry its mode into the journal, which still
  // ends up 0600.
  dir.write("operation.json.tmp", "old", 0644);
  ASSERT_FALSE(journal.persist());
  struct stat st {};
  ASSERT_EQ(::stat(journal.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(pathExists(journal.path + ".tmp"));

  // The target is a directory: the rename fails and the temporary file goes.
  OperationJournal ontoDir;
  ontoDir.path = dir.path();
  // The temporary file sits beside the target as its path plus ".tmp", here next to the test
  // directory.
  const std::string dirTmp = dir.path() + ".tmp";
  Error err = ontoDir.persist();
  EXPECT_THAT(err.message(), testing::StartsWith("activate operation journal: rename "));
  EXPECT_FALSE(pathExists(dirTmp));
}

}  // namespace
}  // namespace vx::installer
