// Running a plan: steps strictly one after another, each step's output
// captured and reported to an observer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "workflow/plan.h"

namespace vx::workflow {

// Receives the events of a run on the thread that runs it. `index` is the
// zero-based position of the step in the plan.
class Observer {
 public:
  virtual ~Observer() = default;
  // `output` is everything the step wrote; `err` is the step's own error.
  virtual void stepFinished(size_t index, const Step& step, const std::string& output, const Error& err) = 0;
  virtual void stepStarted(size_t index, const Step& step) = 0;
};

// An observer that also implements this interface receives each chunk as
// the step writes it, from whatever thread writes.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual void stepOutput(size_t index, const Step& step, std::string_view chunk) = 0;
};

class NopObserver final : public Observer {
 public:
  void stepFinished(size_t, const Step&, const std::string&, const Error&) override {}
  void stepStarted(size_t, const Step&) override {}
};

// A step's writer that forwards every chunk to the observer and never fails.
class ObserverWriter final : public Writer {
 public:
  ObserverWriter(size_t index, const Step& step, OutputObserver& observer)
      : index_(index), step_(step), observer_(observer) {}
  Error write(std::string_view data) override {
    observer_.stepOutput(index_, step_, data);
    return {};
  }

 private:
  size_t index_;
  const Step& step_;
  OutputObserver& observer_;
};

// Holds one validated plan; made only by newRunner.
class Runner {
 public:
  const Plan& plan() const { return plan_; }

  // Runs every step from the first one. Stops at the first failure
  // ("run step %q: %w") or when the context has ended before a step
  // ("workflow interrupted: %w"). A null observer means NopObserver.
  Error run(const Context& ctx, Observer* observer = nullptr) const;

 private:
  friend Result<Runner> newRunner(Plan plan);
  explicit Runner(Plan plan) : plan_(std::move(plan)) {}
  Plan plan_;
};

// "validate installation plan: %w" when the plan is invalid.
Result<Runner> newRunner(Plan plan);

}  // namespace vx::workflow
