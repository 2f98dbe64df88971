/*
 * Reads and rewrites single keys in KEY=value environment files. readEnvFile refuses anything over
 * kMaxEnvFileSize. envValue scans every line and keeps the last assignment of the key. setEnvValue
 * rebuilds the content line by line: it replaces the first assignment, drops later ones, appends
 * one when none exists and hands the result to writeAtomic. Lines are compared in trimmed form, so
 * indentation and a trailing CR do not hide an assignment.
 */
#include "steps/files/env_file.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "steps/files/env_lines.h"
#include "steps/files/write_atomic.h"

namespace vx::steps::files {

namespace {

// The rest of a trimmed line after "key=", when the line assigns `key`.
std::optional<std::string_view> assignedValue(std::string_view trimmed, std::string_view key) {
  // At least one byte must follow the key, which keeps trimmed[key.size()] in range. For key A,
  // the line "A" or "AB=1" yields nothing, and "A=" yields an empty value.
  if (trimmed.size() <= key.size() || !trimmed.starts_with(key) || trimmed[key.size()] != '=') {
    return std::nullopt;
  }
  return trimmed.substr(key.size() + 1);
}

}  // namespace

Result<std::string> readEnvFile(const std::string& path) {
  return readFileLimited(path, kMaxEnvFileSize,
                         Error::make(fmt::format("file is larger than {} bytes", kMaxEnvFileSize)));
}

Result<std::optional<std::string>> envValue(const std::string& path, std::string_view key) {
  if (!validEnvKey(key)) return fail(errorf("invalid env key {}", quote(key)));
  auto content = readEnvFile(path);
  if (!content) return fail(errorf("read env file {}: {}", path, content.error()));

  std::optional<std::string> value;
  forEachLine(*content, [&](std::string_view line) {
    if (auto v = assignedValue(trimmedLine(line), key)) value = std::string(*v);
  });
  return value;
}

Error setEnvValue(const std::string& path, std::string_view key, std::string_view value, mode_t mode) {
  if (!validEnvKey(key)) return errorf("invalid env key {}", quote(key));
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return errorf("env value for {} contains a line break", key);
  }
  std::string content;
  // A missing file (ENOENT) starts from empty content, so the key is simply appended. Any other
  // read error returns before anything is written.
  if (auto read = readEnvFile(path)) {
    content = std::move(*read);
  } else if (!hasErrno(read.error(), ENOENT)) {
    return errorf("read env file {}: {}", path, read.error());
  }

  std::string_view body = content;
  // One final newline is stripped before splitting, so each kept line gets exactly one LF back.
  // "B=2\n\n" therefore still ends in one blank line.
  if (body.ends_with('\n')) body.remove_suffix(1);
  std::string out;
  out.reserve(content.size() + key.size() + value.size() + 2);
  bool replaced = false;
  // An empty body, from an empty file or one holding only "\n", contributes nothing before the
  // appended assignment.
  if (!body.empty()) {
    forEachLine(body, [&](std::string_view line) {
      if (assignedValue(trimmedLine(line), key)) {
        if (replaced) return;
        replaced = true;
        fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
        return;
      }
      // Kept lines lose a trailing CR, so the rewritten file uses LF endings throughout.
      if (line.ends_with('\r')) line.remove_suffix(1);
      out.append(line);
      out.push_back('\n');
    });
  }
  if (!replaced) fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
  return writeAtomic(path, out, mode == 0 ? 0600 : mode);
}

bool isSecretKey(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // This is a plain substring search: MONKEY contains KEY, while PASS_WORD does not contain
  // PASSWORD.
  for (std::string_view word : {"PASSWORD", "SECRET", "TOKEN", "KEY"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vx::steps::files
