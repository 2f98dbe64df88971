/*
 * Tests writeAtomic on real files: replacement with the new mode, creation of missing directories,
 * and four failure points, each checking the exact message and that no temporary file stays
 * behind. Failures that need process-wide settings run in a forked child through inChild.
 */
#include "steps/files/write_atomic.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "steps/files/mode_of_test.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::files {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  // Sorted names let the listings be compared as exact vectors.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a forked child and returns the text it produced, so that
// process-wide settings (mount namespace, file size limit) stay there.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child reports only through the pipe and leaves with _exit, so no exit handlers of the
    // test process run in it.
    const std::string text = fn();
    const ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // EOF only arrives because the parent closed its own write end above and the child's copy closes
  // when it exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A short write in the child shows up here as exit status 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(WriteAtomic, ReplacesTheFileWithTheMode) {
  testkit::TempDir dir;
  const std::string path = dir.write("app.env", "old\n", 0644);
  ASSERT_FALSE(writeAtomic(path, "new\n", 0640));
  EXPECT_EQ(testkit::readFile(path), "new\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.env"});
}

TEST(WriteAtomic, CreatesMissingDirectories) {
  testkit::TempDir dir;
  const std::string path = dir.join("a/b/c.env");
  ASSERT_FALSE(writeAtomic(path, "", 0600));
  EXPECT_EQ(testkit::readFile(path), "");
  // Both new levels get 0755 regardless of the file's 0600.
  EXPECT_EQ(modeOf(dir.join("a")), 0755u);
  EXPECT_EQ(modeOf(dir.join("a/b")), 0755u);
  EXPECT_EQ(entries(dir.join("a/b")), std::vector<std::string>{"c.env"});
}

TEST(WriteAtomic, ParentIsAFile) {
  testkit::TempDir dir;
  const std::string file = dir.write("file", "x");
  const std::string path = dir.join("file/sub/app.env");
  // The message names the level that failed, the file, not the path that was asked for.
  EXPECT_EQ(writeAtomic(path, "A=1\n", 0600).message(),
            "create directory for " + path + ": mkdir " + file + ": not a directory");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

TEST(WriteAtomic, TargetIsADirectory) {
  testkit::TempDir dir;
  dir.write("app.env/keep", "x");
  const std::string path = dir.join("app.env");
  // The rename fails because a directory holds the name; the temporary file is unlinked, leaving
  // only that directory.
  EXPECT_THAT(writeAtomic(path, "A=1\n", 0600).message(),
              testing::MatchesRegex("replace " + path + ": rename " + dir.path() + "/\\.installer-[0-9a-f]+ " +
                                    path + ": is a directory"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.env"});
}

TEST(WriteAtomic, ReadOnlyDirectory) {
  testkit::TempDir dir;
  const std::string path = dir.write("ro/app.env", "old\n");
  const std::string ro = dir.join("ro");
  // Root ignores permission bits; a read-only bind mount in a private mount
  // namespace refuses everyone.
  const std::string got = inChild([&]() -> std::string {
    // Any of these steps failing means the environment lacks mount privileges, and the test is
    // skipped instead of failed.
    if (::unshare(CLONE_NEWNS) != 0) return "SKIP";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "SKIP";
    if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) return "SKIP";
    if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return "SKIP";
    return writeAtomic(path, "new\n", 0600).message();
  });
  if (got == "SKIP") GTEST_SKIP() << "no private mount namespace here";
  // Creating the temporary file is the first change attempted, so the old content survives.
  EXPECT_EQ(got, "create temporary file for " + path + ": open " + ro + "/.installer-*: read-only file system");
  EXPECT_EQ(testkit::readFile(path), "old\n");
  EXPECT_EQ(entries(ro), std::vector<std::string>{"app.env"});
}

TEST(WriteAtomic, WriteFailsHalfway) {
  testkit::TempDir dir;
  const std::string path = dir.write("app.env", "old\n");
  const std::string got = inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 4096, .rlim_max = 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    // 64 KiB against a 4096-byte limit: the first write stops at the limit and the next fails with
    // "file too large".
    return writeAtomic(path, std::string(64 * 1024, 'x'), 0600).message();
  });
  EXPECT_THAT(got, testing::MatchesRegex("write temporary file for " + path + ": write " + dir.path() +
                                         "/\\.installer-[0-9a-f]+: file too large"));
  // The target keeps its old content and the partly written temporary file is gone.
  EXPECT_EQ(testkit::readFile(path), "old\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.env"});
}

}  // namespace
}  // namespace vx::steps::files
