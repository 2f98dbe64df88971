// A Runner for tests: records every Spec and answers from a handler.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "command/command.h"

namespace vx::command {

class FakeRunner final : public Runner {
 public:
  // The handler writes the program's output and returns its result; without
  // one every command succeeds silently.
  using Handler = std::function<Error(const Spec&, Writer&)>;

  FakeRunner() = default;
  explicit FakeRunner(Handler handler) : handler_(std::move(handler)) {}

  Error run(const Context& ctx, Writer& output, const Spec& spec) override {
    {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
    }
    if (Error e = ctx.err()) return e;
    return handler_ ? handler_(spec, output) : Error{};
  }

  std::vector<Spec> specs() const {
    std::lock_guard lock(mu_);
    return specs_;
  }
  void setHandler(Handler handler) { handler_ = std::move(handler); }

 private:
  mutable std::mutex mu_;
  std::vector<Spec> specs_;
  Handler handler_;
};

}  // namespace vx::command
