// Small file-system helpers with errors in the "<op> <path>: <cause>" form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vx {

// The whole file. Errors: "open P: ...", "read P: ...".
Result<std::string> readFile(const std::string& path);

// The whole file when it holds at most `limit` bytes; a larger file fails
// with `tooLarge` (which the caller words). Reads at most limit + 1 bytes,
// so a huge or endless file costs nothing.
Result<std::string> readFileLimited(const std::string& path, size_t limit, const Error& tooLarge);

// Writes `data` to a temporary file beside `path` (`path` + `tempSuffix`,
// replacing an older one), optionally fsyncs it, and renames it over `path`.
// The temporary file is removed on every failure. Errors: "write P: ...",
// "sync P: ...", "rename T P: ...".
struct AtomicWriteOptions {
  mode_t mode = 0600;
  std::string tempSuffix = ".tmp";
  bool sync = true;
};
Error writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Creates the directory and its parents with `mode` (like mkdir -p).
Error makeDirectories(const std::string& path, mode_t mode);

// True when the path exists (lstat succeeds).
bool pathExists(const std::string& path);

// Closes a descriptor on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace vx
