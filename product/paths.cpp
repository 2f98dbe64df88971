/*
 * Builds the fixed file layout of one release root from paths that are joined and cleaned
 * lexically.
 */
#include "product/paths.h"

#include "validation/paths.h"

namespace vx::product {

// An empty side is dropped and the other cleaned, so joinPath("", "") is "", while a root and
// "config/server.env" become one slash-joined path; nothing is resolved against the filesystem.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : validation::cleanPath(b);
  if (b.empty()) return validation::cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return validation::cleanPath(joined);
}

// Every field is joinPath(root, fixed relative path), so an empty root yields relative paths.
Paths newPaths(const std::string& root) {
  return Paths{
      .root = root,
      .releaseEnv = joinPath(root, "release.env"),
      .serverEnv = joinPath(root, "config/server.env"),
      .clientEnv = joinPath(root, "config/client.env"),
      .rudoVOEnv = joinPath(root, "config/rudovo.env"),
      .serverTpl = joinPath(root, "config/server.env.example"),
      .clientTpl = joinPath(root, "config/client.env.example"),
      .rudoVOTpl = joinPath(root, "config/rudovo.env.example"),
      .mainCompose = joinPath(root, "compose/vexidor.yml"),
      .vulnCompose = joinPath(root, "compose/rudovo-private.yml"),
  };
}

}  // namespace vx::product
