// The descriptor through which a product plugs into the installer framework,
// and the framework's options and operations.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/options.h"
#include "workflow/plan.h"

namespace vx::installer {

// One of the operations below, lower case.
using Operation = std::string;

// Every operation, in the order messages list them.
inline constexpr std::array<std::string_view, 7> operations = {"install", "update",  "uninstall", "preflight",
                                                               "apply",   "health",  "rollback"};

enum Mode : int {
  ModeAuto = 0,         // interactive when both standard streams are terminals
  ModeInteractive = 1,  // interactive; fails without terminals
  ModeText = 2,         // plain text progress
};

// Colours of the terminal interface, "#RRGGBB"; empty takes the default.
struct Theme {
  std::string accent;
  std::string muted;
  std::string running;
  std::string success;
  std::string failure;
  std::string border;
};

struct Options {
  Mode mode = ModeAuto;
  Operation operation;
  bool assumeYes = false;
  bool dryRun = false;
};

using StepList = std::vector<workflow::Step>;
// A conversation with the operator on the run's input and output.
using InteractiveFunc = std::function<Error(const Context&, const Operation&, Reader& input, Writer& output)>;

// Unset functions are skipped.
struct Product {
  std::string name;
  std::string version;
  // Lifecycle protocol spoken by this installer; 0 means 2.
  int protocolVersion = 0;
  Theme theme;
  // Placed first in the install plan.
  StepList preInstallSteps;
  // Appended to the install plan after the operation's own steps.
  std::function<Result<StepList>()> extraInstallSteps;
  std::map<Operation, StepList, std::less<>> operationSteps;
  // Appended last, for every operation.
  std::function<Result<StepList>(const Operation&)> buildSteps;
  // Adds the product's options before parsing.
  std::function<void(FlagSet&)> registerFlags;
  // Called once after parsing, before anything runs.
  std::function<Error()> validateOptions;
  // Runs before an interactive run.
  InteractiveFunc interactiveSetup;
  // Offered after a failed interactive run.
  InteractiveFunc environmentEditor;
  std::function<bool(const Operation&)> needsPrivileges;
  // Empty: no operation lock.
  std::string lockPath;
  // Empty: no operation journal.
  std::string journalPath;
  // The target of the operation, recorded in the journal.
  std::function<Result<std::string>(const Operation&)> operationIdentity;
  // The release active before the operation, recorded in the journal.
  std::function<Result<std::string>(const Operation&)> currentRelease;
  // Called after a failed run with the run's error.
  std::function<Error(const Context&, const Operation&, Writer& output, const Error& runErr)> recover;

  // The steps of an operation (empty means install) from the step sources
  // in order: pre-install, the operation's own, extra install, built. The
  // plan is not validated here.
  Result<workflow::Plan> plan(const Operation& operation) const;
};

}  // namespace vx::installer
