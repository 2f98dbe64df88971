// Steps that check the host before anything is changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/plan.h"

namespace vx::steps::system {

// The processor architecture this program was built for, named the way
// release tooling names them: "amd64" for x86-64, "arm64" for AArch64.
std::string_view buildArchitecture();

// "require-linux": always passes where the program runs at all.
workflow::Step requireLinux();

// "require-architecture": fails unless buildArchitecture() is allowed.
workflow::Step requireArchitecture(std::vector<std::string> allowed);

// "require-commands": finds every command on PATH, printing where; the
// first missing one fails the step.
workflow::Step requireCommands(std::vector<std::string> names);

}  // namespace vx::steps::system
