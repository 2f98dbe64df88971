/*
 * Wraps POSIX file calls with EINTR retries and errors worded "op path: cause". Reads go through
 * readAll with a byte cap, and writes go through writeAll. writeFileAtomic writes a temporary
 * file, fixes its mode, optionally fsyncs it, renames it into place and then fsyncs the directory.
 * Until the rename succeeds, every failure unlinks the temporary file. UniqueFd owns the
 * descriptors, so early returns close them.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vx {

namespace {

// Reads until end of file or until `limit` bytes are in `out`.
Error readAll(int fd, const std::string& path, std::string& out, size_t limit) {
  char buf[64 * 1024];
  while (out.size() < limit) {
    // It never asks for more than the room left, so `out` stops exactly at `limit`; npos means no
    // cap.
    const size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErrorFromErrno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the bare errno text is returned; the caller adds the path.
      return errnoError(errno);
    }
    // A short write just advances past the written bytes and tries the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // Examples: "file" gives ".", "/file" gives "/" and "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathErrorFromErrno("open", path));
  std::string out;
  struct stat st{};
  // The size is only a reservation hint for regular files; the loop reads to end of file whatever
  // the size is.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  if (Error e = readAll(fd.get(), path, out, std::string::npos)) return fail(e);
  return out;
}

Result<std::string> readFileLimited(const std::string& path, size_t limit, const Error& tooLarge) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathErrorFromErrno("open", path));
  std::string out;
  // Asking for one byte past the limit tells a file of exactly the limit (5 of 5) from a larger
  // one (6 of 5).
  if (Error e = readAll(fd.get(), path, out, limit + 1)) return fail(e);
  if (out.size() > limit) return fail(tooLarge);
  return out;
}

Error writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string temp = path + options.tempSuffix;
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  UniqueFd fd(::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd) return errorf("write {}: {}", path, errnoError(errno));

  // The lambda closes the descriptor before unlinking and hands the error back, so each failure
  // below removes the temporary file.
  const auto abandon = [&](Error err) {
    fd.reset();
    ::unlink(temp.c_str());
    return err;
  };
  // The umask, or an older temporary file, may have left other bits.
  if (::fchmod(fd.get(), options.mode) != 0) return abandon(errorf("write {}: {}", path, errnoError(errno)));
  if (Error e = writeAll(fd.get(), data)) return abandon(errorf("write {}: {}", path, e));
  if (options.sync && ::fsync(fd.get()) != 0) return abandon(errorf("sync {}: {}", path, errnoError(errno)));
  // close() is checked because it can report write errors; release() keeps UniqueFd from closing
  // the descriptor a second time.
  if (::close(fd.release()) != 0) return abandon(errorf("write {}: {}", path, errnoError(errno)));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon(errorf("rename {} {}: {}", temp, path, errnoError(errno)));
  }
  if (options.sync) {
    // Makes the rename itself survive a crash.
    const std::string dir = parentDirectory(path);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place here, so this error concerns only the directory sync.
    if (!dirFd || ::fsync(dirFd.get()) != 0) return errorf("sync {}: {}", dir, errnoError(errno));
  }
  return {};
}

Error makeDirectories(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are skipped, then `start` backs up to the last component. Example: "a/b/c/"
  // gives end 5 and start 4, so "a/b" is made first.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // A start of 1 means the parent is "/", and 0 means there is no parent, so neither case
  // recurses.
  if (start > 1) {
    if (Error e = makeDirectories(path.substr(0, start - 1), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before lstat can overwrite it.
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st{};
  // lstat is used, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Self-move is skipped, since reset() would close the descriptor it is about to keep.
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vx
