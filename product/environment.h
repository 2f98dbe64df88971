// Bringing the three product env files into a complete, consistent state.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "product/config.h"
#include "product/paths.h"
#include "workflow/plan.h"

namespace vx::product {

// "prepare-environment": templates, secrets, overrides, derived settings,
// port checks.
workflow::Step prepareEnvironmentStep(const Config& config, const Paths& paths);

// Writes each KEY=VALUE into the one product env file that assigns KEY and
// returns the keys written.
Result<std::set<std::string>> applyEnvironmentOverrides(const std::vector<std::string>& entries,
                                                        const Paths& paths);
// Writes the settings derived from SERVER_PUBLIC_HOST and the ports,
// except those the operator overrode in this run.
Error synchronizeEnvironment(const std::set<std::string>& overridden, const Paths& paths);
// Every product port parses and no two share a number.
Error validateEnvironment(const Paths& paths);

// The value of `key` in the env file; absent or empty fails with
// "required environment value KEY is empty in PATH".
Result<std::string> requiredEnv(const std::string& path, const std::string& key);

}  // namespace vx::product
