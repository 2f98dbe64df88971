// Plans: the ordered, uniquely identified steps of one operation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace vx::workflow {

// The work of one step: writes progress and command output to the writer and
// fails by returning an error. Must stop promptly when the context ends.
using Action = std::function<Error(const Context&, Writer&)>;

struct Step {
  std::string id;
  std::string title;
  std::string description;
  Action run;
};

struct Plan {
  std::string product;
  std::string version;
  std::string operation;
  std::vector<Step> steps;

  // "product name is required", "installation plan must contain at least one step",
  // "step %d: id is required", "step %q: title is required",
  // "step %q: action is required", "step id %q is duplicated".
  Error validate() const;
};

}  // namespace vx::workflow
