/*
 * Both checks compare a path with its cleaned form, so any path that cleaning would change is
 * refused.
 */
#include "updater/paths.h"

#include "validation/paths.h"

namespace vx::updater {

bool isCleanAbsolutePath(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && path.find('\\') == std::string_view::npos &&
         validation::cleanPath(path) == path;
}

bool isSafeRelativeFile(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  if (validation::cleanPath(path) != path) return false;
  // Catches a leading ".." segment; "..x" passes since it is a plain name.
  return path != "." && path != ".." && !path.starts_with("../");
}

}  // namespace vx::updater
