/*
 * Parses KEY=value lines of environment files. A key is a letter or underscore followed by
 * letters, digits or underscores. Lines are compared after a trailing CR is dropped and spaces are
 * trimmed. envKeys collects every assigned key. missingEnvLines returns, in template order, the
 * trimmed template assignments whose keys are absent, adding each key as it goes so a key repeated
 * in the template yields one line.
 */
#include "steps/files/env_lines.h"

#include "core/text.h"

namespace vx::steps::files {

namespace {

bool keyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool keyChar(char c) { return keyStart(c) || (c >= '0' && c <= '9'); }

// The length of the key at the start of s, 0 when there is none.
size_t keyLength(std::string_view s) {
  if (s.empty() || !keyStart(s[0])) return 0;
  size_t n = 1;
  while (n < s.size() && keyChar(s[n])) ++n;
  return n;
}

}  // namespace

std::string_view trimmedLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return trimSpace(line);
}

std::string_view assignmentKey(std::string_view trimmed) {
  const size_t n = keyLength(trimmed);
  // The key must be followed directly by '='. For "A =1" or "export A=2" the key read is followed
  // by a space, so the result is empty.
  if (n == 0 || n >= trimmed.size() || trimmed[n] != '=') return {};
  return trimmed.substr(0, n);
}

// keyLength must cover the whole string, so "9A", "A-B" and the empty key are all rejected.
bool validEnvKey(std::string_view key) { return !key.empty() && keyLength(key) == key.size(); }

std::set<std::string, std::less<>> envKeys(std::string_view content) {
  std::set<std::string, std::less<>> keys;
  forEachLine(content, [&](std::string_view line) {
    const std::string_view key = assignmentKey(trimmedLine(line));
    if (!key.empty()) keys.emplace(key);
  });
  return keys;
}

std::vector<std::string> missingEnvLines(std::string_view templateContent,
                                         std::set<std::string, std::less<>> keys) {
  std::vector<std::string> lines;
  forEachLine(templateContent, [&](std::string_view line) {
    const std::string_view trimmed = trimmedLine(line);
    const std::string_view key = assignmentKey(trimmed);
    if (key.empty() || keys.contains(key)) return;
    lines.emplace_back(trimmed);
    keys.emplace(key);
  });
  return lines;
}

}  // namespace vx::steps::files
