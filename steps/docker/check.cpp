/*
 * Builds the workflow step that checks the Docker Engine and Docker Compose versions against
 * optional minimums, plus the dotted-version comparison it uses. The step asks the configured
 * runner for both versions and drops a leading v from the Compose one. It then compares each and
 * writes a one-line summary; the first failing command or older version ends it with an error. Any
 * part of a version that does not parse counts as 0.
 */
#include "steps/docker/check.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "steps/docker/command_output.h"

namespace vx::steps::docker {

namespace {

std::string_view trimV(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// Trailing non-digits are stripped first, so "7-ce" reads as 7 and "0-beta" as 0. A part with
// other text inside, such as "3-rc1", gives 0.
int64_t partValue(std::string_view part) {
  while (!part.empty() && (part.back() < '0' || part.back() > '9')) part.remove_suffix(1);
  // Like a plain decimal parse: an optional sign, then digits only.
  std::string_view digits = part;
  // std::from_chars rejects a leading '+', so it is skipped here, and "+-5" is refused as a
  // doubled sign; "-5" parses as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Empty, non-numeric and out-of-range parts all give 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace

// An empty version gives {0}, and "1..2" gives {1, 0, 2}.
std::vector<int64_t> versionParts(std::string_view version) {
  version = trimV(version);
  std::vector<int64_t> parts;
  for (;;) {
    size_t dot = version.find('.');
    parts.push_back(partValue(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<int64_t> left = versionParts(a);
  const std::vector<int64_t> right = versionParts(b);
  // Missing parts count as 0, so "24" equals "24.0.0".
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const int64_t l = i < left.size() ? left[i] : 0;
    const int64_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

workflow::Step check(CheckConfig config) {
  if (!config.runner) config.runner = std::make_shared<command::ExecRunner>();
  if (config.binary.empty()) config.binary = "docker";
  return workflow::Step{
      .id = "check-docker",
      .title = "Проверка Docker",
      .description = "Проверяем Docker Engine и Docker Compose.",
      .run = [config = std::move(config)](const Context& ctx, Writer& out) -> Error {
        // Stops before running any command when the context already carries an error.
        if (Error err = ctx.err()) return err;
        auto engine =
            commandOutput(ctx, *config.runner, config.binary, {"version", "--format", "{{.Server.Version}}"});
        if (!engine) return errorf("get Docker Engine version: {}", engine.error());
        auto compose = commandOutput(ctx, *config.runner, config.binary, {"compose", "version", "--short"});
        if (!compose) return errorf("get Docker Compose version: {}", compose.error());
        // Only the Compose version loses its 'v'; the Engine version is compared and printed as
        // returned.
        const std::string composeVersion(trimV(*compose));

        // An empty minimum turns its check off.
        if (!config.minEngine.empty() && compareVersions(*engine, config.minEngine) < 0) {
          return errorf("Docker Engine {} is older than required {}", *engine, config.minEngine);
        }
        if (!config.minCompose.empty() && compareVersions(composeVersion, config.minCompose) < 0) {
          return errorf("Docker Compose {} is older than required {}", composeVersion, config.minCompose);
        }
        return out.write(fmt::format("Docker Engine {}, Docker Compose {}\n", *engine, composeVersion));
      },
  };
}

}  // namespace vx::steps::docker
