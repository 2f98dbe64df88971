// Verifies one signed file, as the installer's verification command does,
// so that a benchmark can time read-and-verify throughput.
// Usage: bench_verify_file KEY INPUT SIGNATURE
#include <cstdio>

#include "release/verify.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KEY INPUT SIGNATURE\n", argv[0]);
    return 2;
  }
  if (vx::Error err = vx::release::verifyFile(argv[1], argv[2], argv[3])) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
