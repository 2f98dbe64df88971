/*
 * Checks configuration values: environment variable names, port numbers and directory paths. Each
 * check returns an Error or a Result carrying a readable message. existingDirectory resolves a
 * relative path against the working directory and cleans it lexically before checking it with
 * stat.
 */
#include "validation/validation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/text.h"
#include "validation/paths.h"

namespace vx::validation {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Result<std::string> currentDirectory() {
  // Given a null buffer and size 0, getcwd allocates its own buffer, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
  if (!dir) return fail(errorf("getwd: {}", errnoError(errno)));
  return std::string(dir.get());
}

}  // namespace

Error environmentName(std::string_view name) {
  // A name must start with a letter or underscore and continue with letters, digits or
  // underscores. "1A" and "A-B" fail.
  bool ok = !name.empty() && isNameStart(name.front());
  for (size_t i = 1; ok && i < name.size(); ++i) ok = isNameStart(name[i]) || isDigit(name[i]);
  if (!ok) return errorf("environment variable name {} is invalid", quote(name));
  return {};
}

Result<int> port(std::string_view value) {
  const Error invalid = Error::make("port must be a number from 1 to 65535");
  std::string_view text = trimSpace(value);
  bool negative = false;
  // One leading sign is accepted: "+80" gives 80, while "-0" and any negative value are refused
  // later.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail(invalid);
  long number = 0;
  for (char c : text) {
    if (!isDigit(c)) return fail(invalid);
    // Stop counting once far out of range; the text is still checked to the end.
    if (number <= 65535) number = number * 10 + (c - '0');
  }
  if (negative || number < 1 || number > 65535) return fail(invalid);
  return static_cast<int>(number);
}

Result<std::string> existingDirectory(std::string_view label, const std::string& path) {
  // An empty label falls back to "directory" in error messages.
  const std::string name = label.empty() ? std::string("directory") : std::string(label);
  std::string absolute;
  if (path.starts_with('/')) {
    absolute = cleanPath(path);
  } else {
    auto cwd = currentDirectory();
    if (!cwd) return fail(errorf("resolve {}: {}", name, cwd.error()));
    absolute = cleanPath(*cwd + "/" + path);
  }
  struct stat st {};
  // stat follows symlinks, so a link to a directory passes this check.
  if (::stat(absolute.c_str(), &st) != 0) return fail(errorf("inspect {}: {}", name, pathErrorFromErrno("stat", absolute)));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a directory: {}", name, absolute));
  // Returns the cleaned absolute path, not the path as given.
  return absolute;
}

}  // namespace vx::validation
