/*
 * Decides how an installer operation is carried out and then carries it out. run fills Streams
 * from the process's standard streams, and runWithStreams chooses interactive or text mode, calls
 * the product's optional hooks, and either prints the plan, loops over an interface, or runs the
 * steps with plain text progress. buildRunner is called again for every attempt, so each attempt
 * starts from a fresh plan that the journal rewrites. A failed run goes to the product's recover
 * hook before its error is returned.
 */
#include "installer/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include "installer/journal.h"

namespace vx::installer {

// Interactive auto mode needs both flags, which come from fstat on descriptors 0 and 1.
Error run(const Context& ctx, const Options& options, const Product& product) {
  Streams streams{
      .input = &standardInput(),
      .output = &standardOutput(),
      .errorOutput = &standardError(),
      .inputTerminal = isTerminal(STDIN_FILENO),
      .outputTerminal = isTerminal(STDOUT_FILENO),
  };
  return runWithStreams(ctx, options, product, streams);
}

Error runWithStreams(const Context& ctx, const Options& options, const Product& product, Streams streams) {
  return runWithStreams(ctx, options, product, streams, runTUI);
}

Error runWithStreams(const Context& ctx, const Options& options, const Product& product, Streams streams,
                     const InterfaceFunc& interface) {
  // Null outputs go to this local discarding writer, which lives only for this call.
  DiscardWriter discard;
  if (!streams.input) streams.input = &standardInput();
  if (!streams.output) streams.output = &discard;
  if (!streams.errorOutput) streams.errorOutput = &discard;
  // A mode error, such as interactive mode without terminals, returns before any hook or plan
  // work.
  auto interactive = interactiveMode(options.mode, streams);
  if (!interactive) return interactive.error();
  const Operation operation = options.operation.empty() ? Operation("install") : options.operation;

  // Interactive setup runs once, before the retry loop, never on a dry run, and only when the
  // product supplies it.
  if (*interactive && !options.dryRun && product.interactiveSetup) {
    if (Error err = product.interactiveSetup(ctx, operation, *streams.input, *streams.output)) {
      return errorf("prepare interactive configuration: {}", err);
    }
  }

  // The dry run builds the plan without the journal, so no journal file is touched and no step
  // runs.
  if (options.dryRun) {
    auto runner = buildRunner(operation, false, product);
    if (!runner) return runner.error();
    const workflow::Plan& plan = runner->plan();
    return printPlan(*streams.output, plan.product, plan.version, plan.operation, plan.steps);
  }

  Error runErr;
  if (*interactive) {
    for (;;) {
      auto runner = buildRunner(operation, true, product);
      // errOperationAlreadyCompleted means the journal shows this operation finished; it is
      // reported as success with nothing printed.
      if (!runner) return is(runner.error(), errOperationAlreadyCompleted()) ? Error{} : runner.error();
      InterfaceResult result = interface(ctx, *runner, static_cast<bool>(product.environmentEditor),
                                         product.theme, streams);
      if (result.action == ExitAction::Retry) continue;
      // EditEnvironment loops only when an editor exists. Without one it falls through, and the
      // result's error ends the run as Quit would.
      if (result.action == ExitAction::EditEnvironment && product.environmentEditor) {
        if (Error err = product.environmentEditor(ctx, operation, *streams.input, *streams.output)) {
          return errorf("edit environment configuration: {}", err);
        }
        continue;
      }
      runErr = result.err;
      break;
    }
  } else {
    // --yes is checked before any plan is built, so a refused run never calls the product's plan
    // code.
    if (!options.assumeYes) return Error::make("non-interactive operation requires --yes");
    auto runner = buildRunner(operation, true, product);
    if (!runner) return is(runner.error(), errOperationAlreadyCompleted()) ? Error{} : runner.error();
    TextObserver observer(*streams.output);
    runErr = runner->run(ctx, &observer);
  }

  // Recovery runs only after a failure. If recovery also fails, the run error stays the wrapped
  // cause and the recovery error is added only as text.
  if (runErr && product.recover) {
    if (Error err = product.recover(ctx, operation, *streams.output, runErr)) {
      return errorf("{}; operation recovery failed: {}", runErr, err.message());
    }
  }
  return runErr;
}

// Any character device counts, /dev/null included. A failing fstat, for example on descriptor -1,
// gives false.
bool isTerminal(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// A value outside the three modes falls out of the switch and gets an error naming its number,
// e.g. "unsupported installer mode: 7".
Result<bool> interactiveMode(Mode mode, const Streams& streams) {
  const bool terminals = streams.inputTerminal && streams.outputTerminal;
  switch (mode) {
    case ModeAuto:
      return terminals;
    case ModeInteractive:
      if (!terminals) return fail(Error::make("interactive mode requires a terminal"));
      return true;
    case ModeText:
      return false;
  }
  return fail(errorf("unsupported installer mode: {}", static_cast<int>(mode)));
}

Result<workflow::Runner> buildRunner(const Operation& operation, bool withJournal, const Product& product) {
  auto plan = product.plan(operation);
  // A plan error is wrapped with the operation name, e.g. "build product health steps: boom".
  if (!plan) return fail(errorf("build product {} steps: {}", operation, plan.error()));
  if (withJournal) {
    // Journal rewriting can itself fail, including with errOperationAlreadyCompleted, which
    // callers treat as success.
    plan = prepareJournalPlan(operation, product, std::move(*plan));
    if (!plan) return fail(plan.error());
  }
  return workflow::newRunner(std::move(*plan));
}

InterfaceResult runTUI(const Context& ctx, const workflow::Runner& runner, bool, const Theme&,
                       const Streams& streams) {
  // The full-screen interface is not built yet: until it is, an interactive
  // run shows the same plain text progress as a non-interactive one and
  // ends as if the operator quit after the run.
  TextObserver observer(*streams.output);
  // Every return here is Quit, so runWithStreams never loops with this interface; a failure
  // carries the "installation failed: " prefix.
  if (Error err = runner.run(ctx, &observer)) return {ExitAction::Quit, errorf("installation failed: {}", err)};
  return {ExitAction::Quit, {}};
}

// The index is zero-based and shown from 1; write errors are ignored.
void TextObserver::stepStarted(size_t index, const workflow::Step& step) {
  (void)output_.write(fmt::format("[{}] {}\n", index + 1, step.title));
}

void TextObserver::stepFinished(size_t, const workflow::Step&, const std::string& output, const Error& err) {
  if (!output.empty()) {
    (void)output_.write(output);
    // The added newline keeps the next "[N]" title on its own line; empty output writes nothing at
    // all.
    if (output.back() != '\n') (void)output_.write("\n");
  }
  if (err) (void)output_.write(fmt::format("Ошибка: {}\n", err.message()));
}

Error printPlan(Writer& output, std::string_view product, std::string_view version, std::string_view operation,
                std::span<const workflow::Step> steps) {
  // The whole listing is built first and written once, so that single write's error is the result.
  std::string text = fmt::format("{} {} — операция {}\n", product, version, operation);
  for (size_t i = 0; i < steps.size(); ++i) {
    // An empty description still keeps its separator, e.g. "2. Второй — ".
    text += fmt::format("{}. {} — {}\n", i + 1, steps[i].title, steps[i].description);
  }
  return output.write(text);
}

}  // namespace vx::installer
