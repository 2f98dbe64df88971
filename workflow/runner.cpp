/*
 * Runs a validated plan's steps in order and checks the context before each one. Every step gets a
 * capturing writer, and its whole text is handed to the observer when the step finishes. An
 * observer that also implements OutputObserver additionally receives each chunk live.
 */
#include "workflow/runner.h"

#include <optional>

#include "core/text.h"

namespace vx::workflow {

namespace {

// Keeps a step's whole output and forwards each chunk, unsplit, to the
// observer that wants it live.
class CaptureWriter final : public Writer {
 public:
  explicit CaptureWriter(ObserverWriter* forward) : forward_(forward) {}
  Error write(std::string_view data) override {
    buffer_.append(data);
    // The forwarding result is ignored, so the observer can never fail the step.
    if (forward_) (void)forward_->write(data);
    return {};
  }
  const std::string& str() const { return buffer_; }

 private:
  std::string buffer_;
  ObserverWriter* forward_;
};

}  // namespace

Result<Runner> newRunner(Plan plan) {
  if (Error err = plan.validate()) return fail(errorf("validate installation plan: {}", err));
  return Runner(std::move(plan));
}

Error Runner::run(const Context& ctx, Observer* observer) const {
  NopObserver nop;
  if (!observer) observer = &nop;
  auto* live = dynamic_cast<OutputObserver*>(observer);
  for (size_t i = 0; i < plan_.steps.size(); ++i) {
    const Step& step = plan_.steps[i];
    // The context is checked only before a step starts, so a cancellation inside a step is noticed
    // at the next one.
    if (Error err = ctx.err()) return errorf("workflow interrupted: {}", err);
    observer->stepStarted(i, step);
    // The forwarding writer lives only for this step, so its index and step reference always match
    // the current step.
    std::optional<ObserverWriter> forward;
    if (live) forward.emplace(i, step, *live);
    CaptureWriter output(forward ? &*forward : nullptr);
    Error err = step.run(ctx, output);
    observer->stepFinished(i, step, output.str(), err);
    if (err) return errorf("run step {}: {}", quote(step.id), err);
  }
  return {};
}

}  // namespace vx::workflow
