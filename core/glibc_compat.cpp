// Keeps release programs runnable on glibc 2.34 hosts (RHEL 9 and its
// rebuilds): the static C++ library built on Debian 12 refers to
// arc4random, which glibc only has since 2.36. Linked as an object into each
// program, these definitions win over the C library's, so no symbol of
// GLIBC_2.36 is imported.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void fillRandom(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is not optional
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" {

uint32_t arc4random(void) noexcept {
  uint32_t value;
  fillRandom(&value, sizeof value);
  return value;
}

void arc4random_buf(void* buf, size_t size) noexcept { fillRandom(buf, size); }

uint32_t arc4random_uniform(uint32_t upperBound) noexcept {
  if (upperBound < 2) return 0;
  // Rejection sampling keeps the result unbiased.
  const uint32_t min = -upperBound % upperBound;
  for (;;) {
    uint32_t r = arc4random();
    if (r >= min) return r % upperBound;
  }
}

}  // extern "C"
