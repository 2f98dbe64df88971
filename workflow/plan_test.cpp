/*
 * Checks that validate reports only the first problem, following the order of its checks within a
 * step and across steps.
 */
#include "workflow/plan.h"

#include <gtest/gtest.h>

namespace vx::workflow {
namespace {

// Builds a step with a no-op action and the given title, "T" when none is given.
Step step(std::string id, std::string title = "T") {
  return Step{std::move(id), std::move(title), "", [](const Context&, Writer&) { return Error{}; }};
}

TEST(PlanValidate, ReportsTheFirstProblem) {
  Step noAction = step("c");
  // Clearing the action leaves the step otherwise valid, so only the action check fails.
  noAction.run = nullptr;
  struct Case {
    const char* name;
    Plan plan;
    std::string want;
  };
  // Ids that differ only in case count as distinct. The third step's empty id is then reported by
  // index, as "step 2", because it has no id to quote.
  const Case cases[] = {
      {"missing title", {"P", "v1", "install", {step("a"), step("b", "")}}, "step \"b\": title is required"},
      {"no product before steps", {"", "", "", {step("")}}, "product name is required"},
      {"no steps", {"P", "", "", {}}, "installation plan must contain at least one step"},
      {"empty id first", {"P", "", "", {step(""), step("a")}}, "step 0: id is required"},
      {"missing action", {"P", "", "", {step("a"), noAction}}, "step \"c\": action is required"},
      {"duplicate before later problems",
       {"P", "", "", {step("a"), step("b"), step("c"), step("b"), step("d", "")}},
       "step id \"b\" is duplicated"},
      {"ids are case-sensitive", {"P", "", "", {step("a"), step("A"), step("", "")}}, "step 2: id is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plan.validate().message(), c.want) << c.name;
  }
  EXPECT_FALSE(Plan({"P", "", "", {step("a"), step("b")}}).validate()) << "description and version may be empty";
}

}  // namespace
}  // namespace vx::workflow
