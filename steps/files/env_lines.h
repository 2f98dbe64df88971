// The line grammar of environment files: one KEY=value assignment per line,
// no quoting, escaping, expansion or export prefix. A line is read trimmed
// (one trailing CR, then surrounding white space, dropped); it assigns a key
// when it starts with [A-Za-z_][A-Za-z0-9_]* directly followed by "=", and
// the value is everything after that "=", quotes and "#" included.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx::steps::files {

// The line with one trailing "\r" and then surrounding white space removed.
std::string_view trimmedLine(std::string_view line);

// The key that a trimmed line assigns, or empty when it is no assignment.
std::string_view assignmentKey(std::string_view trimmed);

// True for a whole valid key: [A-Za-z_][A-Za-z0-9_]*.
bool validEnvKey(std::string_view key);

// The keys assigned anywhere in `content`.
std::set<std::string, std::less<>> envKeys(std::string_view content);

// The trimmed assignment lines of `templateContent` whose keys are not in
// `keys`, in template order; a key repeated in the template counts once.
std::vector<std::string> missingEnvLines(std::string_view templateContent, std::set<std::string, std::less<>> keys);

// Calls fn for each line of `content` split at "\n" (the text after a final
// "\n" counts as a last, empty line).
template <class Fn>
void forEachLine(std::string_view content, Fn&& fn) {
  for (;;) {
    const size_t nl = content.find('\n');
    fn(content.substr(0, nl));
    if (nl == std::string_view::npos) return;
    content.remove_prefix(nl + 1);
  }
}

}  // namespace vx::steps::files
