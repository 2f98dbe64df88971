// Run orchestration: how an operation is carried out (printed plan,
// interactive interface, or plain text), with the journal and recovery.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "installer/product.h"
#include "workflow/runner.h"

namespace vx::installer {

struct Streams {
  Reader* input = nullptr;         // null: standard input
  Writer* output = nullptr;        // null: discarded
  Writer* errorOutput = nullptr;   // null: discarded; the framework never writes to it
  bool inputTerminal = false;
  bool outputTerminal = false;
};

// Runs the operation on the process's standard streams.
Error run(const Context& ctx, const Options& options, const Product& product);

Error runWithStreams(const Context& ctx, const Options& options, const Product& product, Streams streams);

// True when the descriptor is a character device (the null device counts).
bool isTerminal(int fd);

// Whether the run is interactive, by the mode and the streams' terminals.
Result<bool> interactiveMode(Mode mode, const Streams& streams);

// The workflow runner of the operation's plan, rewritten by the journal
// when `withJournal` is set.
Result<workflow::Runner> buildRunner(const Operation& operation, bool withJournal, const Product& product);

enum class ExitAction {
  Quit = 0,
  Retry = 1,
  EditEnvironment = 2,
};

struct InterfaceResult {
  ExitAction action = ExitAction::Quit;
  // "installation failed: %w" when the run failed.
  Error err;
};

// Runs the plan under the terminal interface and reports what to do next.
InterfaceResult runTUI(const Context& ctx, const workflow::Runner& runner, bool canEditEnvironment,
                       const Theme& theme, const Streams& streams);

using InterfaceFunc = std::function<InterfaceResult(const Context&, const workflow::Runner&, bool, const Theme&,
                                                    const Streams&)>;
// runWithStreams with another interface (tests drive the interactive loop
// through it).
Error runWithStreams(const Context& ctx, const Options& options, const Product& product, Streams streams,
                     const InterfaceFunc& interface);

// Plain text progress: "[N] Title" when a step starts, its output (ending
// with a newline) and "Ошибка: ..." when it ends.
class TextObserver final : public workflow::Observer {
 public:
  explicit TextObserver(Writer& output) : output_(output) {}
  void stepStarted(size_t index, const workflow::Step& step) override;
  void stepFinished(size_t index, const workflow::Step& step, const std::string& output, const Error& err) override;

 private:
  Writer& output_;
};

// The dry-run listing: a header line and one numbered line per step.
Error printPlan(Writer& output, std::string_view product, std::string_view version, std::string_view operation,
                std::span<const workflow::Step> steps);

}  // namespace vx::installer
