/*
 * Implements the byte-stream classes: writers and readers over a string, a callback or a borrowed
 * descriptor, plus the process's standard streams. Descriptor I/O retries on EINTR, and the end of
 * data is reported as the shared errEOF error rather than as a zero count.
 */
#include "core/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx {

// Created once on first use; every caller gets this same object.
const Error& errEOF() {
  static const Error err = Error::make("EOF");
  return err;
}

Error StringWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

Error FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    // A short write moves the view forward, and the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> FdReader::read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n > 0) return static_cast<size_t>(n);
    // A zero-byte read means end of file, and it is reported as errEOF.
    if (n == 0) return fail(errEOF());
    if (errno != EINTR) return fail(errnoError(errno));
  }
}

Result<size_t> StringReader::read(char* buf, size_t size) {
  if (pos_ >= data_.size()) return fail(errEOF());
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Writer& standardOutput() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

Writer& standardError() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

Reader& standardInput() {
  static FdReader r(STDIN_FILENO);
  return r;
}

}  // namespace vx
