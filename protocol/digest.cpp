/*
 * Computes a file's SHA-256 by streaming it in fixed-size chunks through an OpenSSL digest context
 * and returns it as lower-case hexadecimal. The context is held by a unique_ptr with MdCtxFree, so
 * each return after its creation frees it.
 */
#include "protocol/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/fs.h"

namespace vx::protocol {
namespace {

// Large enough that the per-call cost vanishes, small enough to stay in
// the cache between the copy from the page cache and the hashing.
constexpr size_t chunkSize = 256 * 1024;

// Deleter for the unique_ptr below, so that EVP_MD_CTX_free runs on every exit path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> fileSHA256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathErrorFromErrno("open", path));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(Error::make("sha256: cannot initialise"));
  std::vector<unsigned char> buffer(chunkSize);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A zero-byte read is end of file; EINTR only restarts the read.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathErrorFromErrno("read", path));
    }
    // Only the n bytes actually read are hashed, so short reads do no harm.
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256 `size` becomes 32.
  EVP_DigestFinal_ex(ctx.get(), digest, &size);

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  // High nibble first, so 0xa5 gives "a5"; 32 bytes give 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace vx::protocol
