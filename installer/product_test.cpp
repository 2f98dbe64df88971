/*
 * Checks Product::plan: how steps from each source are ordered for install and other operations,
 * and that hook errors come back as the same Error. It also checks that unknown operations are
 * refused and that a product with no sources yields an empty plan.
 */
#include "installer/product.h"

#include <gtest/gtest.h>

namespace vx::installer {
namespace {

workflow::Step step(std::string id) {
  // A step with a title derived from its id, an empty third field and an action that succeeds;
  // only the id matters to these tests.
  return {id, "title " + id, "", [](const Context&, Writer&) { return Error{}; }};
}

std::vector<std::string> ids(const workflow::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.id);
  return out;
}

Product fullProduct() {
  Product product;
  product.name = "P";
  product.version = "v9";
  product.preInstallSteps = {step("pre")};
  product.operationSteps["install"] = {step("own-install")};
  product.operationSteps["update"] = {step("own-update")};
  product.extraInstallSteps = [] { return Result<StepList>(StepList{step("extra")}); };
  // buildSteps names its step after the operation, so the ids show which operation each hook
  // received.
  product.buildSteps = [](const Operation& op) { return Result<StepList>(StepList{step("built-" + op)}); };
  return product;
}

TEST(ProductPlan, ComposesTheStepSourcesInOrder) {
  struct Case {
    Operation operation;
    std::vector<std::string> want;
  };
  // An empty operation plans as install. Health has no own steps and is not install, so only its
  // built step remains.
  const Case cases[] = {
      {"", {"pre", "own-install", "extra", "built-install"}},
      {"install", {"pre", "own-install", "extra", "built-install"}},
      {"update", {"own-update", "built-update"}},
      {"health", {"built-health"}},
  };
  for (const Case& c : cases) {
    auto plan = fullProduct().plan(c.operation);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(ids(*plan), c.want) << c.operation;
    EXPECT_EQ(plan->product, "P");
    EXPECT_EQ(plan->version, "v9");
    EXPECT_EQ(plan->operation, c.operation.empty() ? "install" : c.operation);
  }
}

TEST(ProductPlan, PassesErrorsUnchanged) {
  const Error boom = Error::make("boom");
  Product extraFails = fullProduct();
  extraFails.extraInstallSteps = [&] { return Result<StepList>(fail(boom)); };
  Product buildFails = fullProduct();
  buildFails.buildSteps = [&](const Operation&) { return Result<StepList>(fail(boom)); };

  // same() compares against the original error. The update plan succeeding shows that a failing
  // extraInstallSteps is never called for update.
  EXPECT_TRUE(extraFails.plan("install").error().same(boom));
  EXPECT_TRUE(extraFails.plan("update").has_value()) << "extra steps belong to install only";
  EXPECT_TRUE(buildFails.plan("health").error().same(boom));
  EXPECT_EQ(fullProduct().plan("upgrade").error().message(),
            "unsupported installer operation \"upgrade\"; expected one of: install, update, uninstall, preflight, "
            "apply, health, rollback");
}

TEST(ProductPlan, WithoutSourcesIsEmptyAndLeftToTheRunner) {
  Product product;
  product.name = "P";
  // With no sources and no hooks, an empty plan is still returned without error.
  auto plan = product.plan("rollback");
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->steps.empty());
}

}  // namespace
}  // namespace vx::installer
