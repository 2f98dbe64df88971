/*
 * Tests the file helpers in a fresh temporary directory per test: capped and uncapped reads,
 * atomic writes with exact modes and cleanup on each failure path, recursive directory creation
 * and UniqueFd ownership. Several tests change state for the whole process (the umask, the file
 * size limit, the SIGXFSZ handler) and restore it before asserting.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"

namespace vx {
namespace {

using testkit::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // This keeps the permission and special bits and drops the file-type bits.
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Fs, ReadFile) {
  TempDir dir;
  const std::string path = dir.write("a.txt", "hello");
  EXPECT_EQ(readFile(path).value(), "hello");
  EXPECT_EQ(readFile(dir.write("empty", "")).value(), "");

  auto missing = readFile(dir.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.join("missing") + ": no such file or directory");
  EXPECT_TRUE(hasErrno(missing.error(), ENOENT));

  auto directory = readFile(dir.path());
  ASSERT_FALSE(directory);
  // Opening a directory read-only succeeds, so the failure comes from read(), hence the "read"
  // prefix.
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(Fs, ReadFileLimited) {
  TempDir dir;
  const Error tooLarge = Error::make("too large");
  const std::string path = dir.write("a", "12345");
  EXPECT_EQ(readFileLimited(path, 5, tooLarge).value(), "12345");
  // With limit 4, the five-byte file yields one byte over, and the caller's sentinel itself is
  // returned.
  EXPECT_TRUE(is(readFileLimited(path, 4, tooLarge).error(), tooLarge));
  // An endless source costs only limit + 1 bytes.
  EXPECT_TRUE(is(readFileLimited("/dev/zero", 1024, tooLarge).error(), tooLarge));
}

TEST(Fs, WriteFileAtomicCreatesWithExactMode) {
  TempDir dir;
  // A 077 umask would strip group and other bits at open(); the fchmod restores the exact 0644.
  const mode_t old = ::umask(077);
  const std::string path = dir.join("status.json");
  Error err = writeFileAtomic(path, "{}\n", {.mode = 0644});
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testkit::readFile(path), "{}\n");
  EXPECT_EQ(modeOf(path), 0644u);
  // Only the target remains, so the temporary file was renamed away.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"status.json"});
}

TEST(Fs, WriteFileAtomicReplacesTargetAndStaleTemp) {
  TempDir dir;
  const std::string path = dir.write("env", "OLD=1\n", 0600);
  // The leftover temporary file has a wider mode and longer text; O_TRUNC and fchmod must turn it
  // into exactly the new data with mode 0640.
  dir.write("env.new", "stale leftover that is longer", 0666);
  ASSERT_FALSE(writeFileAtomic(path, "NEW=2\n", {.mode = 0640, .tempSuffix = ".new", .sync = false}));
  EXPECT_EQ(testkit::readFile(path), "NEW=2\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"env"});
}

TEST(Fs, WriteFileAtomicFailures) {
  TempDir dir;
  // A link at the temporary name is never followed.
  const std::string victim = dir.write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), dir.join("linked.tmp").c_str()), 0);
  // O_NOFOLLOW makes the open fail with ELOOP, so the victim keeps its content.
  Error linked = writeFileAtomic(dir.join("linked"), "x");
  EXPECT_EQ(linked.message(), "write " + dir.join("linked") + ": too many levels of symbolic links");
  EXPECT_EQ(testkit::readFile(victim), "keep");

  // Missing directory: nothing is created.
  const std::string lost = dir.join("missing/file");
  EXPECT_EQ(writeFileAtomic(lost, "x").message(), "write " + lost + ": no such file or directory");

  // The rename fails: the temporary file goes away again.
  ASSERT_EQ(::mkdir(dir.join("busy").c_str(), 0755), 0);
  dir.write("busy/inside", "");
  // Renaming the written busy.tmp over a directory fails with EISDIR.
  Error busy = writeFileAtomic(dir.join("busy"), "x");
  EXPECT_EQ(busy.message(), "rename " + dir.join("busy.tmp") + " " + dir.join("busy") + ": is a directory");
  EXPECT_TRUE(hasErrno(busy, EISDIR));
  // busy.tmp is gone; linked.tmp is the symbolic link from the first case, left untouched.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"busy", "linked.tmp", "victim"}));
}

TEST(Fs, WriteFileAtomicRemovesTempWhenWritingFails) {
  TempDir dir;
  // A file size limit makes the write itself fail.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ turns an oversized write into an EFBIG error instead of ending the process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so restoring the old limit afterwards is permitted.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeFileAtomic(dir.join("big"), "more than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(err.message(), "write " + dir.join("big") + ": file too large");
  // The directory is empty, so the partly written temporary file was unlinked.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Fs, WriteFileAtomicInReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("ro").c_str(), 0555), 0);
  const std::string path = dir.join("ro/file");
  EXPECT_EQ(writeFileAtomic(path, "x").message(), "write " + path + ": permission denied");
  EXPECT_TRUE(entries(dir.join("ro")).empty());
}

TEST(Fs, MakeDirectories) {
  TempDir dir;
  const mode_t old = ::umask(022);
  const std::string deep = dir.join("a/b/c/");
  // The trailing slash is stripped by the recursion, which creates a, a/b and then a/b/c.
  EXPECT_FALSE(makeDirectories(deep, 0750));
  ::umask(old);
  // Under umask 022, mode 0750 passes unchanged at every level.
  EXPECT_EQ(modeOf(dir.join("a/b/c")), 0750u);
  EXPECT_EQ(modeOf(dir.join("a")), 0750u);
  // An existing directory is left as it is, so its mode stays 0750 rather than 0700.
  EXPECT_FALSE(makeDirectories(dir.join("a/b"), 0700)) << "existing directories are fine";
  EXPECT_EQ(modeOf(dir.join("a/b")), 0750u);

  const std::string file = dir.write("file", "");
  EXPECT_EQ(makeDirectories(file, 0755).message(), "mkdir " + file + ": not a directory");
  // stat of file/sub fails, and the recursion reaches the file itself, so the error names the file
  // rather than sub.
  EXPECT_EQ(makeDirectories(file + "/sub", 0755).message(), "mkdir " + file + ": not a directory");
}

TEST(Fs, PathExistsAndUniqueFd) {
  TempDir dir;
  ASSERT_EQ(::symlink("nowhere", dir.join("dangling").c_str()), 0);
  // lstat sees the link itself, so a dangling link exists.
  EXPECT_TRUE(pathExists(dir.join("dangling")));
  EXPECT_FALSE(pathExists(dir.join("nothing")));

  int raw = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // The moved-from UniqueFd holds -1 and will not close the descriptor.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
  }
  // After b is destroyed the descriptor is closed, so F_GETFD fails.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed on destruction";
}

}  // namespace
}  // namespace vx
