#include "release/verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "release/base64.h"
#include "release/pem.h"

namespace vx::release {
namespace {

// A signature text is 88 characters; anything this large is not one.
constexpr size_t maxSignatureFileSize = 65536;

// The input's bytes: a read-only private mapping of a regular file (so a
// file of many gigabytes costs no heap), or the whole content of anything
// else that can be read (a pipe, a character device).
class InputBytes {
 public:
  static Result<InputBytes> open(const std::string& path);
  InputBytes(InputBytes&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)), size_(other.size_), data_(std::move(other.data_)) {}
  InputBytes& operator=(InputBytes&&) = delete;
  ~InputBytes() {
    if (map_) ::munmap(map_, size_);
  }

  std::span<const unsigned char> bytes() const {
    if (map_) return {static_cast<const unsigned char*>(map_), size_};
    return {reinterpret_cast<const unsigned char*>(data_.data()), data_.size()};
  }

 private:
  InputBytes() = default;
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string data_;
};

Result<InputBytes> InputBytes::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathErrorFromErrno("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathErrorFromErrno("stat", path));
  if (S_ISDIR(st.st_mode)) return fail(pathError("read", path, EISDIR));

  InputBytes input;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size == 0) return input;
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return fail(pathErrorFromErrno("read", path));
    input.map_ = map;
    input.size_ = static_cast<size_t>(st.st_size);
    ::madvise(map, input.size_, MADV_SEQUENTIAL);
    return input;
  }

  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return input;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathErrorFromErrno("read", path));
    }
    input.data_.append(buf, static_cast<size_t>(n));
  }
}

// Faults the pages of a large mapping in on a second thread while the
// signature check hashes it: taking the page faults in the hashing thread
// made it a quarter slower than hashing through read(). Only reads the
// mapping; joined before the mapping goes away.
class PageFaultAhead {
 public:
  explicit PageFaultAhead(std::span<const unsigned char> bytes) {
    if (bytes.size() < minSize) return;
    try {
      thread_ = std::thread([this, bytes] {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        unsigned char sink = 0;
        for (size_t i = 0; i < bytes.size() && !stop_.load(std::memory_order_relaxed); i += page) {
          sink ^= *static_cast<const volatile unsigned char*>(&bytes[i]);
        }
        (void)sink;
      });
    } catch (const std::system_error&) {
      // No thread to spare: the check is only slower.
    }
  }
  PageFaultAhead(const PageFaultAhead&) = delete;
  PageFaultAhead& operator=(const PageFaultAhead&) = delete;
  ~PageFaultAhead() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t minSize = 64u << 20;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Error verifyFile(const std::string& keyPath, const std::string& inputPath, const std::string& signaturePath) {
  auto key = readPublicKey(keyPath);
  if (!key) return key.error();
  auto input = InputBytes::open(inputPath);
  if (!input) return errorf("read verified input {}: {}", inputPath, input.error());
  auto signature = readFileLimited(signaturePath, maxSignatureFileSize,
                                   errorf("file is larger than {} bytes", maxSignatureFileSize));
  if (!signature) return errorf("read signature {}: {}", signaturePath, signature.error());
  PageFaultAhead faultAhead(input->bytes());
  return verifyBytes(*key, input->bytes(), *signature, signaturePath);
}

Result<PublicKey> readPublicKey(const std::string& path) {
  auto data = readKeyFile(path);
  if (!data) return fail(data.error());
  return parsePublicKey(*data, path);
}

Result<std::string> readKeyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errorf("inspect key {}: {}", path, pathErrorFromErrno("stat", path)));
  const Error badSize = errorf("key {} must be a non-empty regular file no larger than {} bytes", path, maxKeyFileSize);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<size_t>(st.st_size) > maxKeyFileSize) return fail(badSize);
  // The file may change between the check and the read: the read is bounded too.
  auto data = readFileLimited(path, maxKeyFileSize, badSize);
  if (!data) {
    if (is(data.error(), badSize)) return fail(badSize);
    return fail(errorf("read key {}: {}", path, data.error()));
  }
  if (data->empty()) return fail(badSize);
  return data;
}

Result<PublicKey> parsePublicKey(std::string_view data, const std::string& path) {
  auto block = firstPemBlock(data);
  if (!block) return fail(errorf("public key {} is not PEM", path));
  auto key = parsePkixPublicKey(block->bytes);
  if (!key) {
    if (is(key.error(), errNotEd25519())) return fail(errorf("public key {} is not Ed25519", path));
    return fail(errorf("parse Ed25519 public key {}: {}", path, key.error()));
  }
  return key;
}

Error verifyBytes(const PublicKey& key, std::span<const unsigned char> input, std::string_view signature,
                  const std::string& signaturePath) {
  auto decoded = decodeBase64(trimSpace(signature));
  if (!decoded) return errorf("decode signature {}: {}", signaturePath, decoded.error());
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size());
  if (!verifyEd25519(key, input, bytes)) return errorf("Ed25519 signature verification failed for {}", signaturePath);
  return {};
}

}  // namespace vx::release
