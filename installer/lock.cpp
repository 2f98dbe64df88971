/*
 * Takes the installer's operation lock for this process. When the environment variable names a
 * descriptor, that descriptor is adopted as one the parent already locked: it is parsed, checked
 * with fstat and marked close-on-exec, but not locked again. Otherwise the lock file is opened
 * (created 0600 if absent) and an exclusive non-blocking flock is taken, so a second holder fails
 * at once instead of waiting. Either way the returned UniqueFd keeps the lock for as long as it
 * stays open.
 */
#include "installer/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace vx::installer {

namespace {

// from_chars accepts no leading space or plus sign, so " 3" and "3x" are invalid, while "-3"
// parses and is then refused as below 3, which excludes the standard streams 0 to 2.
Result<UniqueFd> adoptInheritedLock(std::string_view value, const std::string& path) {
  long long number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec == std::errc::result_out_of_range) {
    return fail(Error::make("inherited installer lock descriptor is unavailable"));
  }
  if (ec != std::errc() || end != value.data() + value.size() || number < 3) {
    return fail(Error::make("inherited installer lock descriptor is invalid"));
  }
  // A number that fits in long long but not in int, such as 99999999999, is unavailable rather
  // than invalid.
  if (number > INT_MAX) return fail(Error::make("inherited installer lock descriptor is unavailable"));
  UniqueFd fd(static_cast<int>(number));
  struct stat st {};
  // For any other fstat failure the descriptor stays owned and is closed on return.
  if (::fstat(fd.get(), &st) != 0) {
    const int code = errno;
    Error cause = pathError("stat", path, code);
    if (code == EBADF) fd.release();  // not ours to close: nothing is open there
    return fail(errorf("inspect inherited installer lock: {}", cause));
  }
  // The parent's lock covers this process; the programs our steps run must
  // not carry it past our exit.
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

// An empty variable counts as unset, so the lock is taken normally.
Result<UniqueFd> acquireInstallerLock(const std::string& path) {
  if (const char* inherited = std::getenv(lockFdVariable); inherited && *inherited) {
    return adoptInheritedLock(inherited, path);
  }
  // O_CREAT without O_TRUNC keeps an existing file's content and mode; 0600 applies only to a new
  // file, and a missing directory is not created.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(errorf("open installer operation lock: {}", pathErrorFromErrno("open", path)));
  // errno is read right after flock: EINTR retries, EWOULDBLOCK means another open file already
  // holds the lock, and any other error is reported as such.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return fail(Error::make("UPDATE_OPERATION_IN_PROGRESS: another installer or updater operation is running"));
    }
    return fail(errorf("acquire installer operation lock: {}", errnoError(errno)));
  }
  return fd;
}

}  // namespace vx::installer
