/*
 * Tests drive the runner with steps that write fixed chunks, and they record observer events as
 * strings. Each case compares the whole event sequence and the returned error. The cases cover
 * validation at construction, stopping on failure or cancellation, live chunk forwarding and
 * running the same runner again.
 */
#include "workflow/runner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::workflow {
namespace {

// Records events as text, e.g. "start 0 a", "finish 0 a [out] <err>".
class Recorder : public Observer {
 public:
  void stepStarted(size_t index, const Step& step) override {
    events.push_back("start " + std::to_string(index) + " " + step.id);
  }
  void stepFinished(size_t index, const Step& step, const std::string& output, const Error& err) override {
    events.push_back("finish " + std::to_string(index) + " " + step.id + " [" + output + "] <" + err.message() + ">");
  }
  std::vector<std::string> events;
};

// Inherits both interfaces, so the runner's dynamic cast finds OutputObserver and chunk events are
// recorded in order with start and finish.
class LiveRecorder final : public Recorder, public OutputObserver {
 public:
  void stepOutput(size_t index, const Step& step, std::string_view chunk) override {
    events.push_back("chunk " + std::to_string(index) + " " + step.id + " [" + std::string(chunk) + "]");
  }
};

// The chunks and result are copied into the action, which runs after this call returns. The action
// stops at the first failing write and otherwise returns `result` after writing every chunk.
Step writing(std::string id, std::vector<std::string> chunks, Error result = {}) {
  return Step{id, "title " + id, "", [chunks, result](const Context&, Writer& out) {
                for (const std::string& c : chunks) {
                  if (Error e = out.write(c)) return e;
                }
                return result;
              }};
}

// Wraps the steps in a fixed product, version and operation, so only the steps decide whether the
// plan is valid.
Runner mustRunner(std::vector<Step> steps) {
  auto runner = newRunner(Plan{"P", "v1", "install", std::move(steps)});
  EXPECT_TRUE(runner.has_value());
  return *runner;
}

TEST(NewRunner, WrapsValidationError) {
  auto runner = newRunner(Plan{"P", "", "", {}});
  ASSERT_FALSE(runner.has_value());
  EXPECT_EQ(runner.error().message(),
            "validate installation plan: installation plan must contain at least one step");
}

TEST(RunnerRun, ReportsEvents) {
  const Error boom = Error::make("boom");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool live;
    std::vector<std::string> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"silent success gives empty output",
       {writing("a", {}), writing("b", {"x"})},
       false,
       {"start 0 a", "finish 0 a [] <>", "start 1 b", "finish 1 b [x] <>"},
       ""},
      {"failure keeps earlier output and stops",
       {writing("a", {"one ", "two"}, boom), writing("b", {"never"})},
       false,
       {"start 0 a", "finish 0 a [one two] <boom>"},
       "run step \"a\": boom"},
      {"live chunks arrive unsplit before the finish",
       {writing("a", {"l1\nl2", "\n"})},
       true,
       {"start 0 a", "chunk 0 a [l1\nl2]", "chunk 0 a [\n]", "finish 0 a [l1\nl2\n] <>"},
       ""},
  };
  for (const Case& c : cases) {
    Runner runner = mustRunner(c.steps);
    LiveRecorder live;
    Recorder plain;
    // Only the live case passes an object that is also an OutputObserver, so a plain Recorder gets
    // no chunk events.
    Recorder& rec = c.live ? static_cast<Recorder&>(live) : plain;
    Error err = runner.run(Context::background(), &rec);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(rec.events, c.want) << c.name;
  }
}

TEST(RunnerRun, StepErrorStaysReachable) {
  const Error boom = Error::make("boom");
  Error err = mustRunner({writing("a", {}, boom)}).run(Context::background());
  // The wrapped error still matches boom through is, so the "run step" prefix does not hide the
  // step's own error.
  EXPECT_TRUE(is(err, boom));
}

// Cancelling before run stops it at the first context check, before stepStarted or the action.
TEST(RunnerRun, CancelledContextSendsNoEvents) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  Recorder rec;
  bool ran = false;
  Runner runner = mustRunner({Step{"a", "A", "", [&](const Context&, Writer&) {
                                     ran = true;
                                     return Error{};
                                   }}});
  Error err = runner.run(ctx, &rec);
  EXPECT_EQ(err.message(), "workflow interrupted: context canceled");
  EXPECT_TRUE(is(err, errCanceled()));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(ran);
}

TEST(RunnerRun, CancellationIsNoticedBetweenSteps) {
  auto [ctx, cancel] = withCancel(Context::background());
  Recorder rec;
  // The step cancels its own context and succeeds. Its finish is still reported, and then the
  // check before step b stops the run.
  Runner runner = mustRunner({Step{"a", "A", "", [cancel = cancel](const Context&, Writer&) {
                                     cancel();
                                     return Error{};
                                   }},
                              writing("b", {})});
  EXPECT_EQ(runner.run(ctx, &rec).message(), "workflow interrupted: context canceled");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"start 0 a", "finish 0 a [] <>"}));
}

// A runner keeps no progress between runs, so each run starts again at the first step.
TEST(RunnerRun, RunsAgainFromTheFirstStep) {
  int count = 0;
  Runner runner = mustRunner({Step{"a", "A", "", [&](const Context&, Writer&) {
    ++count;
    return Error{};
  }}});
  EXPECT_FALSE(runner.run(Context::background()));
  EXPECT_FALSE(runner.run(Context::background()));
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace vx::workflow
