/*
 * Replaces a file by writing the new bytes into a uniquely named temporary file in the same
 * directory, setting its mode, syncing it and renaming it over the target. Missing parent
 * directories are created first, recursively from the top. Once the temporary file exists, any
 * failure closes and unlinks it before the error is returned.
 */
#include "steps/files/write_atomic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace vx::steps::files {

namespace {

// Everything before the last slash: "a/b/c.env" gives "a/b", "c.env" gives "." and "/c.env" gives
// "/".
std::string parentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755; "mkdir D: <cause>" names the level that failed.
Error makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = parentDirectory(dir);
  // Stops the recursion at "." or "/", whose parent is themselves.
  if (parent != dir) {
    if (Error err = makeDirectories(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int code = errno;
    // Someone else may have made it in the meantime.
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, code);
  }
  return {};
}

// Opens a new ".installer-<random>" file in `dir`, owner read/write only.
Result<std::pair<int, std::string>> createTemporary(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t suffix = 0;
    // If getrandom falls short, the pid and the attempt number are mixed in so that retries still
    // try different names.
    if (::getrandom(&suffix, sizeof suffix, 0) != static_cast<ssize_t>(sizeof suffix)) {
      suffix ^= static_cast<uint64_t>(::getpid()) << 32 | static_cast<uint64_t>(attempt);
    }
    std::string name = fmt::format("{}/.installer-{:016x}", dir, suffix);
    // O_EXCL makes an existing name fail with EEXIST instead of being opened, which moves on to
    // the next attempt.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return fail(pathError("open", dir + "/.installer-*", errno));
  }
  return fail(pathError("open", dir + "/.installer-*", EEXIST));
}

}  // namespace

Error writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = parentDirectory(path);
  if (Error err = makeDirectories(dir)) return errorf("create directory for {}: {}", path, err);

  auto temp = createTemporary(dir);
  if (!temp) return errorf("create temporary file for {}: {}", path, temp.error());
  auto [fd, tempPath] = std::move(*temp);

  // Every early return below leaves the temporary file behind unless removed.
  auto abandon = [&, fd = fd](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tempPath.c_str());
    return err;
  };

  // write may take fewer bytes than offered, so the rest is resubmitted until nothing is left;
  // EINTR retries the same slice.
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errorf("write temporary file for {}: {}", path, pathErrorFromErrno("write", tempPath)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode & 07777) != 0) {
    return abandon(
        errorf("set permissions on temporary file for {}: {}", path, pathErrorFromErrno("chmod", tempPath)));
  }
  // The data reaches disk before the rename, so the name is never switched to content that is not
  // yet synced.
  if (::fsync(fd) != 0) {
    return abandon(errorf("sync temporary file for {}: {}", path, pathErrorFromErrno("sync", tempPath)));
  }
  // Not routed through abandon, which would close fd a second time.
  if (::close(fd) != 0) {
    Error err = errorf("close temporary file for {}: {}", path, pathErrorFromErrno("close", tempPath));
    ::unlink(tempPath.c_str());
    return err;
  }
  // rename is the single step that makes the new content visible at path; on failure the old file
  // is untouched.
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tempPath.c_str());
    return errorf("replace {}: {}", path, pathError(fmt::format("rename {}", tempPath), path, code));
  }
  return {};
}

}  // namespace vx::steps::files
