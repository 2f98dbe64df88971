/*
 * Takes the operation lock as a non-blocking exclusive flock, retrying only when a signal
 * interrupts the call and reporting contention with the in-progress code.
 */
#include "updater/operation_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "protocol/errors.h"

namespace vx::updater {

Result<UniqueFd> acquireOperationLock(const std::string& path) {
  // No lock is taken; the result is a success holding an empty descriptor.
  if (path.empty()) return UniqueFd();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(errorf("open operation lock: {}", pathErrorFromErrno("open", path)));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(protocol::codedError(protocol::code::operationInProgress,
                                       Error::make("another installer or updater operation is running")));
    }
    return fail(errorf("acquire operation lock: {}", errnoError(errno)));
  }
  return fd;
}

}  // namespace vx::updater
