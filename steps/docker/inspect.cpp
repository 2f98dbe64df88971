/*
 * Probes the docker tool, its Compose plugin and the Engine through a runner, turning each failed
 * probe into a labelled problem instead of an error. inspectOutput returns the trimmed output
 * together with the error, so a problem can quote what the command itself printed. A separate
 * function asks systemd whether a Docker unit is installed.
 */
#include "steps/docker/inspect.h"

#include <fmt/format.h>

#include "core/text.h"
#include "steps/docker/command_output.h"

namespace vx::steps::docker {

namespace {

// "<label>: <what the command said>", or the error when it said nothing.
std::string inspectFailure(std::string_view label, const std::string& output, const Error& err) {
  // Prefer the command's own words, such as the daemon's "Cannot connect" line. Fall back to the
  // runner's error when nothing was printed, for example when the executable is missing.
  if (!output.empty()) return fmt::format("{}: {}", label, output);
  return fmt::format("{}: {}", label, err.message());
}

}  // namespace

std::string Status::details() const { return join(problems, "; "); }

Status inspect(const Context& ctx, command::Runner* runner, std::string_view binary) {
  // Built on each call and used only when no runner is given. It lives until the function returns.
  command::ExecRunner exec;
  command::Runner& run = runner ? *runner : exec;
  const std::string name = binary.empty() ? std::string("docker") : std::string(binary);

  Status status;
  auto [cliOutput, cliErr] = inspectOutput(ctx, run, name, {"--version"});
  // Only the error decides the flag. Output printed on success is ignored.
  status.cli = !cliErr;
  if (cliErr) status.problems.push_back(inspectFailure("Docker CLI недоступен", cliOutput, cliErr));

  auto [composeOutput, composeErr] = inspectOutput(ctx, run, name, {"compose", "version", "--short"});
  status.compose = !composeErr;
  if (composeErr) {
    status.problems.push_back(inspectFailure("Docker Compose недоступен", composeOutput, composeErr));
  }

  // Without the tool there is nothing to ask the Engine with.
  if (status.cli) {
    auto [infoOutput, infoErr] = inspectOutput(ctx, run, name, {"info", "--format", "{{.ServerVersion}}"});
    status.daemon = !infoErr;
    if (infoErr) status.problems.push_back(inspectFailure("Docker daemon недоступен", infoOutput, infoErr));
  }
  return status;
}

bool dockerServiceAvailable(const Context& ctx, command::Runner* runner) {
  command::ExecRunner exec;
  command::Runner& run = runner ? *runner : exec;
  DiscardWriter discard;
  // Only success matters, so the unit text goes to a DiscardWriter.
  return !run.run(ctx, discard, command::Spec{.name = "systemctl", .args = {"cat", "docker.service"}});
}

}  // namespace vx::steps::docker
