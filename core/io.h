// Byte streams: the writer every step and command reports to, and readers.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vx {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the whole chunk or fails.
  virtual Error write(std::string_view data) = 0;
};

// "EOF": the end of a reader's data.
const Error& errEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes; 0 bytes only together with an error (errEOF at the end).
  virtual Result<size_t> read(char* buf, size_t size) = 0;
};

// Collects everything written. Safe for concurrent writers.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

class DiscardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return {}; }
};

// Writes to a descriptor it does not own, retrying short writes and EINTR.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override;

 private:
  int fd_;
};

// Sends each chunk to a callback.
class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<Error(std::string_view)> fn) : fn_(std::move(fn)) {}
  Error write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Error(std::string_view)> fn_;
};

// Reads from a descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t size) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The process's standard streams.
Writer& standardOutput();
Writer& standardError();
Reader& standardInput();

}  // namespace vx
