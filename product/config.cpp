/*
 * Builds the installer's default configuration, checks and normalises it in place, and maintains
 * the ordered KEY=VALUE override list. validate runs its checks in a fixed order and returns the
 * first failure. As it goes it replaces root, dockerHost and the dump directory with their
 * normalised forms. Docker host values go through normalizeDockerHost, which uses a small URL
 * splitter and percent-decoder from the anonymous namespace and accepts only "auto" or a local
 * unix socket path.
 */
#include "product/config.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

#include "core/text.h"
#include "product/paths.h"
#include "validation/paths.h"
#include "validation/validation.h"

namespace vx::product {

Config defaultConfig() {
  Config config;
  char buf[PATH_MAX];
  // If getcwd fails, root falls back to "."; validate later replaces root with the directory path
  // that existingDirectory returns.
  config.root = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : ".";
  // The environment value is only a default: a later --offline-images flag overwrites it, and
  // validate rejects it together with --no-pull even when no flag set it.
  if (const char* images = std::getenv("PRODUCT_UPDATE_OFFLINE_IMAGES")) config.offlineImages = images;
  return config;
}

Error Config::validate() {
  auto absRoot = validation::existingDirectory("install root", root);
  if (!absRoot) return absRoot.error();
  // Storing the returned form means later code sees the normalised root, not the operator's
  // spelling.
  root = *absRoot;
  if (timeout <= std::chrono::nanoseconds::zero()) return Error::make("timeout must be positive");
  auto host = normalizeDockerHost(dockerHost);
  if (!host) return host.error();
  dockerHost = *host;
  if (noPull && !offlineImages.empty()) {
    return Error::make("--no-pull and --offline-images cannot be used together");
  }
  // The comparison is exact and case-sensitive with no trimming, so "AUTO" or " file" is rejected.
  if (rudoVOSource != "auto" && rudoVOSource != "empty" && rudoVOSource != "file" && rudoVOSource != "remote") {
    return Error::make("rudovo source must be auto, empty, file, or remote");
  }
  if (!rudoVODumpDir.empty()) {
    auto dir = validation::existingDirectory("RudoVO dump directory", rudoVODumpDir);
    if (!dir) return dir.error();
    rudoVODumpDir = *dir;
  }
  for (const std::string& entry : environmentSets) {
    size_t eq = entry.find('=');
    // A missing '=' or a failed name check on the key rejects the entry. "FOO", "1A=x" and "=x"
    // all fail, while "A=b=c" passes because only the first '=' splits.
    if (eq == std::string::npos || validation::environmentName(entry.substr(0, eq))) {
      return errorf("invalid --set value: {}", entry);
    }
  }
  return {};
}

std::string Config::currentDockerHost() const {
  // Once newProduct installs the callback, it decides the answer and the stored field is ignored.
  if (selectedDockerHost) return selectedDockerHost();
  return dockerHost.empty() ? "auto" : dockerHost;
}

bool Config::hasEnvironmentOverride(std::string_view key) const {
  for (const std::string& entry : environmentSets) {
    size_t eq = entry.find('=');
    // Entries without '=' never match, so a stray "NOEQ" does not count as an override of NOEQ.
    if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == key) return true;
  }
  return false;
}

void Config::setEnvironmentOverride(std::string_view key, std::string_view value) {
  std::string prefix = std::string(key) + "=";
  for (std::string& entry : environmentSets) {
    // Only the first entry for the key is rewritten and later duplicates stay. For {"A=1","A=3"},
    // setting A to x=y gives {"A=x=y","A=3"}.
    if (entry.starts_with(prefix)) {
      entry = prefix + std::string(value);
      return;
    }
  }
  // A key with no existing entry is appended, so insertion order is kept.
  environmentSets.push_back(prefix + std::string(value));
}

namespace {

// The parts of a URL the endpoint check looks at, split the way the
// tools our operators know split them.
struct ParsedURL {
  std::string scheme;
  std::string opaque;
  std::string authority;
  std::string path;
  bool query = false;
  bool fragment = false;
};

// Returns -1 for any character that is not a hex digit, and callers treat that as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two hex digits after the '%'. A '%' too close to the end or followed by
    // non-hex is reported with up to three characters quoted, e.g. "%zz".
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return fail(errorf("invalid URL escape {}", quote(bad)));
    }
    // Two hex digits combine high-then-low into one byte, so "%20" becomes a space and "%00"
    // becomes a NUL that normalizeDockerHost later rejects.
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

Result<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    // Control bytes, including tab, are refused before any splitting.
    if (b < 0x20 || b == 0x7f) return fail(Error::make("net/url: invalid control character in URL"));
  }
  ParsedURL url;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = true;
    rest = rest.substr(0, hash);
  }
  // The scheme is a leading letter run that may continue with digits, '+', '-' or '.'. Any other
  // character ends the scan with no scheme, so "1a:b" and "docker.sock" have none.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail(Error::make("missing protocol scheme"));
      // The scheme is lowercased, so "UNIX-x" becomes "unix-x" and still fails the later "unix"
      // comparison.
      for (char s : rest.substr(0, i)) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = true;
    rest = rest.substr(0, q);
  }
  // A schemed value without a leading slash, such as "unix:relative.sock", keeps its remainder as
  // opaque and skips path decoding. "unix:" yields an empty opaque and an empty path.
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // Without a scheme, a colon before the first '/' is an error, e.g. "1a:b".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(Error::make("first path segment in URL cannot contain colon"));
    }
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    url.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = unescapePath(rest);
  if (!path) return fail(path.error());
  url.path = *path;
  return url;
}

}  // namespace

Result<std::string> normalizeDockerHost(std::string_view value) {
  std::string_view trimmed = trimSpace(value);
  if (trimmed.empty() || trimmed == "auto") return std::string("auto");
  if (trimmed.starts_with('/')) return "unix://" + validation::cleanPath(trimmed);
  auto url = parseURL(trimmed);
  if (!url) {
    // The parser's message is wrapped as: invalid --docker-host: parse "<input>": <reason>.
    return fail(errorf("invalid --docker-host: {}",
                       Error::wrap(fmt::format("parse {}: {}", quote(trimmed), url.error().message()),
                                   {url.error()})));
  }
  // Only a plain unix URL is accepted: no host or user part, query, fragment or opaque remainder.
  if (url->scheme != "unix" || !url->authority.empty() || url->query || url->fragment || !url->opaque.empty()) {
    return fail(Error::make("--docker-host must be auto or a local unix:///path/to/docker.sock endpoint"));
  }
  if (url->path.empty() || !url->path.starts_with('/') || validation::cleanPath(url->path) == "/" ||
      url->path.find('\0') != std::string::npos) {
    return fail(Error::make("--docker-host must contain an absolute Unix socket path"));
  }
  return "unix://" + validation::cleanPath(url->path);
}

}  // namespace vx::product
