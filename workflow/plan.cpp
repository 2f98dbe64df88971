/*
 * Reports the first problem in a plan: the product name, then the step count, then each step in
 * plan order.
 */
#include "workflow/plan.h"

#include <string_view>
#include <unordered_set>

#include "core/text.h"

namespace vx::workflow {

Error Plan::validate() const {
  if (product.empty()) return Error::make("product name is required");
  if (steps.empty()) return Error::make("installation plan must contain at least one step");
  // The views point into the steps' own ids. Each step's id, title and action are checked before
  // its duplicate test, so an earlier missing title wins over a later duplicate.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.id.empty()) return errorf("step {}: id is required", i);
    if (step.title.empty()) return errorf("step {}: title is required", quote(step.id));
    if (!step.run) return errorf("step {}: action is required", quote(step.id));
    if (!seen.insert(step.id).second) return errorf("step id {} is duplicated", quote(step.id));
  }
  return {};
}

}  // namespace vx::workflow
