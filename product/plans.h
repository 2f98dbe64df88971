// The step lists of the product's operations.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "installer/product.h"
#include "product/config.h"
#include "product/paths.h"

namespace vx::product {

// Where managed releases live; an update prepares its release there.
inline constexpr const char* kManagedReleasesDir = "/opt/vexidor/releases";

// The plan of `operation`: the host checks, then the operation's steps on
// its release root. Building changes nothing on the host. The steps hold
// `config` by reference.
Result<installer::StepList> buildSteps(const Config& config, const std::string& version,
                                       const installer::Operation& operation);

// The checks every changing operation starts with, working on `release`.
Result<installer::StepList> preflightSteps(const Config& config, const Paths& release);

}  // namespace vx::product
