// Downloads one URL through the HTTP client into a counting sink, as the
// update service fetches a deploy archive, so that a benchmark can time it.
// Usage: bench_http_download URL [CA_FILE]
#include <cstdio>
#include <cstdint>

#include "core/context.h"
#include "core/io.h"
#include "http/client.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s URL [CA_FILE]\n", argv[0]);
    return 2;
  }
  vx::http::Client client({.extraCAFile = argc == 3 ? argv[2] : ""});
  uint64_t size = 0;
  vx::FuncWriter sink([&](std::string_view data) {
    size += data.size();
    return vx::Error{};
  });
  auto response = client.download(vx::Context::background(), {.url = argv[1]}, sink);
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().message().c_str());
    return 1;
  }
  if (response->status != 200) {
    std::fprintf(stderr, "HTTP %d\n", response->status);
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(size));
  return 0;
}
