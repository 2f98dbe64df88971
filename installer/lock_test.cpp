/*
 * Tests the operation lock: exclusion of a second holder, the file mode and close-on-exec flag,
 * that an existing file is left as it is, that a missing directory is not created, and adoption of
 * an inherited descriptor with its parse and stat failures. InheritedFd sets the process-wide
 * variable for the life of one scope and unsets it afterwards, so each case sees only its own
 * value.
 */
#include "installer/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"

namespace vx::installer {
namespace {

// Sets the inherited-descriptor variable for one test.
class InheritedFd {
 public:
  explicit InheritedFd(const std::string& value) { ::setenv(lockFdVariable, value.c_str(), 1); }
  ~InheritedFd() { ::unsetenv(lockFdVariable); }
};

const char* const inProgress = "UPDATE_OPERATION_IN_PROGRESS: another installer or updater operation is running";

TEST(AcquireInstallerLock, ExcludesASecondHolderWithoutWaiting) {
  testkit::TempDir dir;
  const std::string path = dir.join("installer.lock");
  // Held in an optional so that reset() can close the descriptor in the middle of the test.
  std::optional<Result<UniqueFd>> first(acquireInstallerLock(path));
  ASSERT_TRUE(first->has_value()) << first->error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(::fcntl((*first)->get(), F_GETFD) & FD_CLOEXEC);

  // A second open makes a separate open file description, so flock conflicts even within the same
  // process.
  auto second = acquireInstallerLock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), inProgress);

  first.reset();  // closing releases
  EXPECT_TRUE(acquireInstallerLock(path).has_value());
}

TEST(AcquireInstallerLock, KeepsAnExistingFileUntouched) {
  testkit::TempDir dir;
  // The file exists with content and mode 0644 before the lock is taken.
  const std::string path = dir.write("installer.lock", "content", 0644);
  ASSERT_TRUE(acquireInstallerLock(path).has_value());
  EXPECT_EQ(testkit::readFile(path), "content");
}

TEST(AcquireInstallerLock, MissingDirectoryIsNotCreated) {
  testkit::TempDir dir;
  const std::string path = dir.join("missing/installer.lock");
  auto got = acquireInstallerLock(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "open installer operation lock: open " + path + ": no such file or directory");
}

TEST(AcquireInstallerLock, InheritedDescriptor) {
  testkit::TempDir dir;
  const std::string path = dir.join("installer.lock");
  // The parent's locked file, as the update service hands it down.
  UniqueFd parent(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::flock(parent.get(), LOCK_EX | LOCK_NB), 0);
  // A dup shares the parent's open file description and with it the lock; its number goes into the
  // variable.
  UniqueFd child(::dup(parent.get()));
  const std::string number = std::to_string(child.get());

  {
    InheritedFd env(number);
    auto adopted = acquireInstallerLock(path);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
    EXPECT_EQ(adopted->get(), child.get());
    // Releasing here keeps two owners from closing the same number; when `adopted` closes it, the
    // parent still holds the lock.
    child.release();  // now owned by `adopted`
  }

  struct Case {
    std::string value;
    std::string wantErr;
  };
  // "1000" is taken to be a closed descriptor, so fstat gives EBADF, and the message names the
  // lock path, not the number.
  const Case cases[] = {
      {"2", "inherited installer lock descriptor is invalid"},
      {"-3", "inherited installer lock descriptor is invalid"},
      {"3x", "inherited installer lock descriptor is invalid"},
      {" 3", "inherited installer lock descriptor is invalid"},
      {"99999999999", "inherited installer lock descriptor is unavailable"},
      {"1000", "inspect inherited installer lock: stat " + path + ": bad file descriptor"},
  };
  for (const Case& c : cases) {
    InheritedFd env(c.value);
    auto got = acquireInstallerLock(path);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(), c.wantErr) << c.value;
  }

  // Empty means unset: the lock is taken normally (and the parent holds it).
  InheritedFd empty("");
  auto got = acquireInstallerLock(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), inProgress);
}

}  // namespace
}  // namespace vx::installer
