// Prints the SHA-256 of one file, as the update service digests a deploy
// archive, so that a benchmark can time digest throughput.
// Usage: bench_file_sha256 FILE
#include <cstdio>

#include "protocol/digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto digest = vx::protocol::fileSHA256(argv[1]);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}
