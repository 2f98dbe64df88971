/*
 * Tests run orchestration with fake products whose steps write fixed text and return a chosen
 * error. Covered are the mode table, terminal detection, plan printing, text progress, the --yes
 * check, dry runs, plan errors, recovery, journal completion, and the interactive loop driven by a
 * scripted interface. productWith replaces buildSteps with a fixed list. Tests that need a journal
 * also set journalPath and operationIdentity inside a temporary directory.
 */
#include "installer/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer/journal.h"
#include "tests/testkit/temp_dir.h"

namespace vx::installer {
namespace {

// The step writes `text`, then returns `result`; a write error takes precedence. The description
// is derived from the id, as "описание a".
workflow::Step writing(std::string id, std::string title, std::string text, Error result = {}) {
  return {id, title, "описание " + id, [text, result](const Context&, Writer& out) {
            if (Error e = out.write(text)) return e;
            return result;
          }};
}

Product productWith(StepList steps) {
  Product product;
  product.name = "Vexidor";
  product.version = "v1.2.6";
  // The lambda copies the list, so every plan request gets the same steps.
  product.buildSteps = [steps](const Operation&) { return Result<StepList>(steps); };
  return product;
}

// The positional fields are mode, operation, yes and dry run, as the other tests use them. Here
// that means text mode with yes set, which runs without asking.
Options textOptions(Operation operation = "install") { return Options{ModeText, std::move(operation), true, false}; }

TEST(InteractiveMode, FollowsTheModeTable) {
  struct Case {
    int mode;
    bool in;
    bool out;
    bool want;
    std::string wantErr;
  };
  // Mode 7 lies outside the three modes and exercises the fall-through error.
  const Case cases[] = {
      {ModeAuto, true, true, true, ""},
      {ModeAuto, true, false, false, ""},
      {ModeAuto, false, true, false, ""},
      {ModeInteractive, true, true, true, ""},
      {ModeInteractive, false, true, false, "interactive mode requires a terminal"},
      {ModeText, true, true, false, ""},
      {7, true, true, false, "unsupported installer mode: 7"},
  };
  for (const Case& c : cases) {
    Streams streams;
    streams.inputTerminal = c.in;
    streams.outputTerminal = c.out;
    auto got = interactiveMode(static_cast<Mode>(c.mode), streams);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want) << c.mode << c.in << c.out;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

// /dev/null is a character device and counts; a regular file, a pipe and descriptor -1 do not.
TEST(IsTerminal, CharacterDevicesCount) {
  testkit::TempDir dir;
  int null = ::open("/dev/null", O_RDONLY);
  int file = ::open(dir.write("f", "x").c_str(), O_RDONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_TRUE(isTerminal(null));
  EXPECT_FALSE(isTerminal(file));
  EXPECT_FALSE(isTerminal(pipeFds[0]));
  EXPECT_FALSE(isTerminal(-1));
  for (int fd : {null, file, pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(PrintPlan, HeaderAndNumberedSteps) {
  StringWriter out;
  // The second step has no action and an empty description; printing reads only titles and
  // descriptions.
  const StepList steps = {writing("a", "Первый", ""), {"b", "Второй", "", nullptr}};
  EXPECT_FALSE(printPlan(out, "Vexidor", "v1.2.6", "install", steps));
  EXPECT_EQ(out.str(),
            "Vexidor v1.2.6 — операция install\n"
            "1. Первый — описание a\n"
            "2. Второй — \n");
}

TEST(RunWithStreams, TextOutput) {
  const Error boom = Error::make("boom");
  struct Case {
    const char* name;
    StepList steps;
    std::string want;
    std::string wantErr;
  };
  // A failing step stops the run, so "never" is absent. The returned error is the runner's wrap,
  // while the printed line shows the step's own message.
  const Case cases[] = {
      {"missing newline is added", {writing("t", "T", "done")}, "[1] T\ndone\n", ""},
      {"silent step prints only its title", {writing("a", "A", ""), writing("b", "B", "ok\n")}, "[1] A\n[2] B\nok\n", ""},
      {"failure shows the step's own error",
       {writing("a", "A", ""), writing("u", "U", "partial\n", boom), writing("c", "C", "never")},
       "[1] A\n[2] U\npartial\nОшибка: boom\n",
       "run step \"u\": boom"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    Error err = runWithStreams(Context::background(), textOptions(), productWith(c.steps), Streams{.output = &out});
    EXPECT_EQ(out.str(), c.want) << c.name;
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
  }
}

TEST(RunWithStreams, NonInteractiveNeedsYesBeforeThePlanIsBuilt) {
  bool built = false;
  Product product = productWith({writing("a", "A", "")});
  product.buildSteps = [&](const Operation&) {
    built = true;
    return Result<StepList>(StepList{});
  };
  StringWriter out;
  // Output piped somewhere: not interactive in ModeAuto.
  Streams streams{.output = &out, .inputTerminal = true, .outputTerminal = false};
  // Without yes the run fails before buildSteps is called and prints nothing.
  Error err = runWithStreams(Context::background(), Options{ModeAuto, "install", false, false}, product, streams);
  EXPECT_EQ(err.message(), "non-interactive operation requires --yes");
  EXPECT_FALSE(built);
  EXPECT_EQ(out.str(), "");
}

// Even with a journal configured, a dry run creates no journal file and never runs the step's
// action.
TEST(RunWithStreams, DryRunPrintsThePlanOnly) {
  testkit::TempDir dir;
  bool ran = false;
  Product product = productWith({{"a", "Проверка", "Проверяем.", [&](const Context&, Writer&) {
                                    ran = true;
                                    return Error{};
                                  }}});
  product.journalPath = dir.join("journal/operation.json");
  product.operationIdentity = [](const Operation&) { return Result<std::string>("id"); };
  StringWriter out;
  Options options{ModeText, "update", false, true};
  EXPECT_FALSE(runWithStreams(Context::background(), options, product, Streams{.output = &out}));
  EXPECT_EQ(out.str(), "Vexidor v1.2.6 — операция update\n1. Проверка — Проверяем.\n");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(::access(product.journalPath.c_str(), F_OK) == 0);
}

TEST(RunWithStreams, PlanErrorsNameTheOperation) {
  Product product = productWith({});
  product.buildSteps = [](const Operation&) { return Result<StepList>(fail(Error::make("boom"))); };
  // The plan-building error is wrapped with the operation name.
  EXPECT_EQ(runWithStreams(Context::background(), textOptions("health"), product, {}).message(),
            "build product health steps: boom");
  // An empty step list gets through buildSteps but is rejected when the plan is validated.
  EXPECT_EQ(runWithStreams(Context::background(), textOptions("health"), productWith({}), {}).message(),
            "validate installation plan: installation plan must contain at least one step");
}

TEST(RunWithStreams, RecoveryAfterAFailedRun) {
  const Error boom = Error::make("boom");
  struct Case {
    Error recoverErr;
    std::string wantErr;
  };
  const Case cases[] = {
      {{}, "run step \"a\": boom"},
      {Error::make("rollback broke"), "run step \"a\": boom; operation recovery failed: rollback broke"},
  };
  for (const Case& c : cases) {
    Product product = productWith({writing("a", "A", "", boom)});
    Error seen;
    // recover receives the operation and the run error, and may write to the same output after the
    // progress text.
    product.recover = [&](const Context&, const Operation& op, Writer& out, const Error& runErr) {
      EXPECT_EQ(op, "update");
      seen = runErr;
      (void)out.write("откат\n");
      return c.recoverErr;
    };
    StringWriter out;
    Error err = runWithStreams(Context::background(), textOptions("update"), product, Streams{.output = &out});
    EXPECT_EQ(err.message(), c.wantErr);
    // With or without a recovery failure, the returned error still matches the step's error.
    EXPECT_TRUE(is(err, boom));
    EXPECT_TRUE(is(seen, boom));
    EXPECT_EQ(out.str(), "[1] A\nОшибка: boom\nоткат\n");
  }
  Product fine = productWith({writing("a", "A", "")});
  bool recovered = false;
  fine.recover = [&](const Context&, const Operation&, Writer&, const Error&) {
    recovered = true;
    return Error{};
  };
  // A successful run never calls recover.
  EXPECT_FALSE(runWithStreams(Context::background(), textOptions(), fine, {}));
  EXPECT_FALSE(recovered);
}

TEST(RunWithStreams, CompletedJournalIsASilentSuccess) {
  testkit::TempDir dir;
  Product product = productWith({writing("a", "A", "ran")});
  product.journalPath = dir.join("operation.json");
  product.operationIdentity = [](const Operation&) { return Result<std::string>("v2"); };
  StringWriter first;
  // The first successful run records the operation under identity "v2" in the journal.
  ASSERT_FALSE(runWithStreams(Context::background(), textOptions("update"), product, Streams{.output = &first}));
  EXPECT_EQ(first.str(), "[1] A\nran\n");
  StringWriter second;
  // The same operation and identity then count as already completed: success, with nothing
  // printed.
  EXPECT_FALSE(runWithStreams(Context::background(), textOptions("update"), product, Streams{.output = &second}));
  EXPECT_EQ(second.str(), "");
}

// An interface that answers with a scripted list of results.
struct ScriptedInterface {
  // Results are given in call order, and at() throws if the interface is called more times than
  // scripted.
  std::vector<InterfaceResult> results;
  int calls = 0;
  InterfaceResult operator()(const Context&, const workflow::Runner&, bool, const Theme&, const Streams&) {
    return results.at(static_cast<size_t>(calls++));
  }
};

Streams terminalStreams(Writer& out) {
  // Both flags are set, so default Options select interactive mode.
  return Streams{.output = &out, .inputTerminal = true, .outputTerminal = true};
}

TEST(RunWithStreams, InteractiveRetryAndEdit) {
  const Error failed = Error::make("installation failed: x");
  Product product = productWith({writing("a", "A", "")});
  int setups = 0;
  int edits = 0;
  int builds = 0;
  product.buildSteps = [&](const Operation&) {
    ++builds;
    return Result<StepList>(StepList{writing("a", "A", "")});
  };
  product.interactiveSetup = [&](const Context&, const Operation&, Reader&, Writer&) {
    ++setups;
    return Error{};
  };
  product.environmentEditor = [&](const Context&, const Operation&, Reader&, Writer&) {
    ++edits;
    return Error{};
  };
  // Retry, EditEnvironment, then Quit give three interface calls and three fresh plans. Setup runs
  // once and the editor once, and the Quit result's error is what gets returned.
  ScriptedInterface ui{{{ExitAction::Retry, failed}, {ExitAction::EditEnvironment, failed}, {ExitAction::Quit, failed}}};
  StringWriter out;
  Error err = runWithStreams(Context::background(), Options{}, product, terminalStreams(out), std::ref(ui));
  EXPECT_TRUE(err.same(failed));
  EXPECT_EQ(ui.calls, 3);
  EXPECT_EQ(builds, 3) << "every attempt gets a fresh plan";
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(edits, 1);

  // Quit with no error returns success.
  ScriptedInterface quitBeforeStart{{{ExitAction::Quit, {}}}};
  EXPECT_FALSE(runWithStreams(Context::background(), Options{}, product, terminalStreams(out),
                              std::ref(quitBeforeStart)));
}

TEST(RunWithStreams, InteractiveHookFailures) {
  const Error boom = Error::make("boom");
  Product setupFails = productWith({writing("a", "A", "")});
  setupFails.interactiveSetup = [&](const Context&, const Operation&, Reader&, Writer&) { return boom; };
  Product editFails = productWith({writing("a", "A", "")});
  editFails.environmentEditor = [&](const Context&, const Operation&, Reader&, Writer&) { return boom; };
  StringWriter out;
  ScriptedInterface ui{{{ExitAction::EditEnvironment, Error::make("installation failed: x")}}};
  // A setup failure stops the run before the interface is ever called, so `ui` still holds its one
  // answer.
  EXPECT_EQ(runWithStreams(Context::background(), Options{}, setupFails, terminalStreams(out), std::ref(ui)).message(),
            "prepare interactive configuration: boom");
  EXPECT_EQ(ui.calls, 0);
  // Here the scripted EditEnvironment reaches the failing editor, whose error is wrapped.
  EXPECT_EQ(runWithStreams(Context::background(), Options{}, editFails, terminalStreams(out), std::ref(ui)).message(),
            "edit environment configuration: boom");
  // A dry run skips the interactive preparation.
  EXPECT_FALSE(runWithStreams(Context::background(), Options{ModeAuto, "install", false, true}, setupFails,
                              terminalStreams(out)));
}

TEST(RunTUI, StandsInWithTextProgress) {
  // The failing step writes "x" without a newline, so the observer adds one before the error line.
  auto runner = workflow::newRunner(workflow::Plan{"P", "", "install", {writing("a", "A", "x", Error::make("boom"))}});
  ASSERT_TRUE(runner.has_value());
  StringWriter out;
  InterfaceResult result = runTUI(Context::background(), *runner, false, Theme{}, Streams{.output = &out});
  EXPECT_EQ(result.action, ExitAction::Quit);
  // runTUI wraps the runner's error and always asks to quit.
  EXPECT_EQ(result.err.message(), "installation failed: run step \"a\": boom");
  EXPECT_EQ(out.str(), "[1] A\nx\nОшибка: boom\n");
}

}  // namespace
}  // namespace vx::installer
