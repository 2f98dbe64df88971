// Where a release keeps the files the product reads and writes.
#pragma once

#include <string>
#include <string_view>

namespace vx::product {

// The fixed layout inside one release root (an unpacked delivery or a
// managed release). Paths are joined and cleaned, never resolved.
struct Paths {
  std::string root;
  std::string releaseEnv;
  std::string serverEnv;
  std::string clientEnv;
  std::string rudoVOEnv;
  std::string serverTpl;
  std::string clientTpl;
  std::string rudoVOTpl;
  std::string mainCompose;
  std::string vulnCompose;
};

Paths newPaths(const std::string& root);

// `a` and `b` joined with "/" and cleaned lexically; an empty part is
// skipped.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vx::product
