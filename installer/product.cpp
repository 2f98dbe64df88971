/*
 * Builds an operation's workflow plan from a Product's step sources, appending them in a fixed
 * order and returning the first hook error unchanged.
 */
#include "installer/product.h"

#include "installer/options.h"

namespace vx::installer {

Result<workflow::Plan> Product::plan(const Operation& requested) const {
  const Operation operation = requested.empty() ? Operation("install") : requested;
  // Callers pass normalised operations; the check only refuses unknown ones.
  if (auto parsed = parseOperation(operation); !parsed) return fail(parsed.error());

  const bool install = operation == "install";
  StepList steps;
  // Pre-install steps come first, then the operation's own list, then the extra install and built
  // steps; operations other than install take only the own and built steps.
  if (install) steps = preInstallSteps;
  if (auto it = operationSteps.find(operation); it != operationSteps.end()) {
    steps.insert(steps.end(), it->second.begin(), it->second.end());
  }
  if (install && extraInstallSteps) {
    auto extra = extraInstallSteps();
    if (!extra) return fail(extra.error());
    steps.insert(steps.end(), extra->begin(), extra->end());
  }
  if (buildSteps) {
    auto built = buildSteps(operation);
    if (!built) return fail(built.error());
    steps.insert(steps.end(), built->begin(), built->end());
  }
  return workflow::Plan{name, version, operation, std::move(steps)};
}

}  // namespace vx::installer
