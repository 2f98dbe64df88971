// The step that checks the Docker Engine and Compose versions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "workflow/plan.h"

namespace vx::steps::docker {

struct CheckConfig {
  std::shared_ptr<command::Runner> runner;  // null: the plain ExecRunner
  std::string binary;                       // empty: "docker"
  std::string minEngine;                    // empty: no minimum
  std::string minCompose;                   // empty: no minimum
};

// The step "check-docker": reads both versions, compares them with the
// minimums and prints "Docker Engine X, Docker Compose Y".
workflow::Step check(CheckConfig config);

// The numeric parts of a dotted version: one leading "v" dropped, trailing
// non-digits of each part dropped ("7-ce" reads 7), unreadable parts 0.
std::vector<int64_t> versionParts(std::string_view version);

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`; missing
// parts count as 0, so "24.0" equals "24.0.0".
int compareVersions(std::string_view a, std::string_view b);

}  // namespace vx::steps::docker
