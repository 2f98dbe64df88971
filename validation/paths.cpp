#include "validation/paths.h"

#include <vector>

namespace vx::validation {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingDotDots = 0;  // ".." elements a relative path cannot drop
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> safeJoin(std::string_view base, std::string_view name) {
  const Error unsafe = errorf("unsafe archive path: {}", name);
  if (name.starts_with('/') || name.starts_with('\\')) return fail(unsafe);
  const std::string cleaned = cleanPath(name);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return fail(unsafe);
  // A cleaned relative name without leading ".." stays below any base once
  // joined, so no check of the joined path is needed.
  if (base.empty()) return cleaned;
  return cleanPath(std::string(base) + "/" + cleaned);
}

}  // namespace vx::validation
