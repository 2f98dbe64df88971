// The product's two Docker Compose stacks; every Compose command of the
// installer goes through one of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "product/paths.h"

namespace vx::product {

class ComposeStack {
 public:
  ComposeStack(std::shared_ptr<command::Runner> runner, std::string root, std::vector<std::string> args)
      : runner_(std::move(runner)), root_(std::move(root)), args_(std::move(args)) {}

  // Runs "docker" with the stack's prefix and `action` in the release root.
  // Errors: "run Docker Compose: <cause>".
  Error run(const Context& ctx, Writer& output, const std::vector<std::string>& action) const;
  // As run(), returning everything the command wrote.
  Result<std::string> output(const Context& ctx, const std::vector<std::string>& action) const;

  const std::string& root() const { return root_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::shared_ptr<command::Runner> runner_;
  std::string root_;
  std::vector<std::string> args_;
};

struct Stacks {
  ComposeStack main;
  ComposeStack rudoVO;
};

Stacks newStacks(std::shared_ptr<command::Runner> runner, const Paths& paths);

}  // namespace vx::product
