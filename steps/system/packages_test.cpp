/*
 * Checks manager resolution and the install step against FakeRunner hosts that accept only the
 * listed program names. Each check compares both the error text and the exact sequence of command
 * specs the runner recorded. The table cases cover given, unsupported and probed managers, the apt
 * update flag, and a failure at each command. Separate tests cover cancellation before anything
 * runs and which command output reaches the step's writer.
 */
#include "steps/system/packages.h"

#include <set>

#include <gtest/gtest.h>

#include "command/fake_runner.h"

namespace vx::steps::system {
namespace {

using command::FakeRunner;
using command::Spec;

// Expected specs are spelled out literally, so any change to argument order or to the env prefix
// in the step breaks these comparisons. The install specs assume the table's default package list,
// curl then gnupg.
const Spec aptProbe{.name = "apt-get", .args = {"--version"}};
const Spec dnfProbe{.name = "dnf", .args = {"--version"}};
const Spec aptUpdate{.name = "apt-get", .args = {"update"}};
const Spec aptInstall{.name = "env",
                      .args = {"DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "curl", "gnupg"}};
const Spec dnfInstall{.name = "dnf", .args = {"install", "-y", "curl", "gnupg"}};

// A host where only the programs in `present` can be run.
std::shared_ptr<FakeRunner> host(std::set<std::string> present) {
  // The set is captured by value, so the runner stays valid after the caller's set is gone. Only
  // an argument list of exactly {"--version"} produces output; other commands succeed silently.
  return std::make_shared<FakeRunner>([present](const Spec& spec, Writer& out) -> Error {
    if (!present.contains(spec.name)) return Error::make("exec: not found");
    if (spec.args == std::vector<std::string>{"--version"}) return out.write(spec.name + " 1.0\n");
    return {};
  });
}

TEST(ResolvePackageManager, ChoosesOrProbes) {
  struct Case {
    std::string name;
    std::set<std::string> hostHas;
    PackageManager manager;
    std::string want;
    std::string wantError;
    std::vector<Spec> wantSpecs;
  };
  // wantSpecs shows which probes ran. With an empty manager apt-get is probed first, so a dnf-only
  // host records both probes while a host with both stops after one; a given manager records none.
  const std::vector<Case> cases = {
      {"given apt-get", {}, "apt-get", "apt-get", "", {}},
      {"given dnf", {}, "dnf", "dnf", "", {}},
      {"unsupported", {"apt-get", "dnf"}, "yum", "", "unsupported package manager \"yum\"", {}},
      {"differs in case", {"apt-get"}, "APT-GET", "", "unsupported package manager \"APT-GET\"", {}},
      // Debian, Ubuntu and ALT carry apt-get.
      {"apt host", {"apt-get"}, "", "apt-get", "", {aptProbe}},
      {"both", {"apt-get", "dnf"}, "", "apt-get", "", {aptProbe}},
      // RED OS, Fedora and the RHEL family carry dnf.
      {"dnf host", {"dnf"}, "", "dnf", "", {aptProbe, dnfProbe}},
      {"neither", {}, "", "", "neither apt-get nor dnf is available", {aptProbe, dnfProbe}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = host(c.hostHas);
    Result<PackageManager> got = resolvePackageManager(Context::background(), *runner, c.manager);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
    // Specs are compared in error cases too, which proves that a given or unsupported manager
    // never probes the host.
    EXPECT_EQ(runner->specs(), c.wantSpecs);
  }
}

// The host has apt-get, so this passes only if the cancelled context makes the probe fail. The
// error must then be the cancellation itself, not the neither-available message.
TEST(ResolvePackageManager, CancellationIsNotReportedAsMissingManagers) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto runner = host({"apt-get"});
  Result<PackageManager> got = resolvePackageManager(ctx, *runner, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(errCanceled()));
}

// A config holding only packages gets the default id and title. The second build has no packages
// and still succeeds, because the package list is checked only when the step runs.
TEST(InstallPackages, Defaults) {
  workflow::Step step = installPackages({.packages = {"curl"}});
  EXPECT_EQ(step.id, "install-system-packages");
  EXPECT_EQ(step.title, "Установка системных компонентов");
  EXPECT_EQ(step.description, "");

  step = installPackages({.id = "install-docker", .title = "Docker", .description = "Ставим Docker."});
  EXPECT_EQ(step.id, "install-docker");
  EXPECT_EQ(step.title, "Docker");
  EXPECT_EQ(step.description, "Ставим Docker.");
}

TEST(InstallPackages, RunsTheManagersCommands) {
  struct Case {
    std::string name;
    std::set<std::string> hostHas;
    PackageManager manager;
    bool updateIndex = false;
    std::vector<std::string> packages = {"curl", "gnupg"};
    std::string failing;  // the command (name and first argument) that fails
    std::vector<Spec> wantSpecs;
    std::string wantError;
  };
  // In "index fails" the failed update stops the step before install, so only the update spec is
  // recorded. "empty list" records no specs, because the list is checked before the manager is
  // resolved.
  const std::vector<Case> cases = {
      {.name = "apt with index", .hostHas = {"apt-get", "env"}, .manager = "apt-get", .updateIndex = true,
       .wantSpecs = {aptUpdate, aptInstall}},
      {.name = "apt without index", .hostHas = {"apt-get", "env"}, .manager = "apt-get",
       .wantSpecs = {aptInstall}},
      {.name = "dnf ignores index", .hostHas = {"dnf"}, .manager = "dnf", .updateIndex = true,
       .wantSpecs = {dnfInstall}},
      {.name = "detected apt", .hostHas = {"apt-get", "env"}, .updateIndex = true,
       .wantSpecs = {aptProbe, aptUpdate, aptInstall}},
      {.name = "detected dnf", .hostHas = {"dnf"}, .wantSpecs = {aptProbe, dnfProbe, dnfInstall}},
      {.name = "unsupported", .hostHas = {"yum"}, .manager = "yum",
       .wantError = "unsupported package manager \"yum\""},
      {.name = "nothing found", .hostHas = {}, .wantSpecs = {aptProbe, dnfProbe},
       .wantError = "neither apt-get nor dnf is available"},
      {.name = "empty list", .hostHas = {"apt-get"}, .packages = {},
       .wantError = "system package list is empty"},
      {.name = "index fails", .hostHas = {"apt-get", "env"}, .manager = "apt-get", .updateIndex = true,
       .failing = "apt-get update", .wantSpecs = {aptUpdate},
       .wantError = "update apt package index: exit status 100"},
      {.name = "apt install fails", .hostHas = {"apt-get", "env"}, .manager = "apt-get",
       .failing = "env DEBIAN_FRONTEND=noninteractive", .wantSpecs = {aptInstall},
       .wantError = "install apt packages: exit status 100"},
      {.name = "dnf install fails", .hostHas = {"dnf"}, .manager = "dnf", .failing = "dnf install",
       .wantSpecs = {dnfInstall}, .wantError = "install dnf packages: exit status 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This fake captures the case by reference and writes each program's name. It fails only the
    // command whose name plus first argument equals failing.
    auto runner = std::make_shared<FakeRunner>([&](const Spec& spec, Writer& out) -> Error {
      if (!c.hostHas.contains(spec.name)) return Error::make("exec: not found");
      // The key joins the name and first argument with a space. So "env
      // DEBIAN_FRONTEND=noninteractive" targets the apt install, and the probes, whose first
      // argument is --version, never match.
      if (!spec.args.empty() && spec.name + " " + spec.args[0] == c.failing) return Error::make("exit status 100");
      return out.write(spec.name + "\n");
    });
    // The fake is the step's runner itself, so commands are recorded as issued, with no elevation
    // wrapping.
    workflow::Step step = installPackages(
        {.runner = runner, .manager = c.manager, .packages = c.packages, .updateIndex = c.updateIndex});
    StringWriter out;

    Error err = step.run(Context::background(), out);

    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(runner->specs(), c.wantSpecs);
  }
}

TEST(InstallPackages, CommandOutputGoesToTheStep) {
  // Every program is accepted and writes its first argument, so the probe would print "--version"
  // if its output were not discarded.
  auto runner = std::make_shared<FakeRunner>([](const Spec& spec, Writer& out) -> Error {
    return out.write(spec.args[0] + "\n");
  });
  workflow::Step step =
      installPackages({.runner = runner, .manager = "", .packages = {"curl"}, .updateIndex = true});
  StringWriter out;

  // With no manager given, apt-get is found first, so the order is probe, update, install. Only
  // update's and install's first arguments reach out.
  ASSERT_FALSE(step.run(Context::background(), out));
  // The probe's "--version" output is dropped.
  EXPECT_EQ(out.str(), "update\nDEBIAN_FRONTEND=noninteractive\n");
}

// A default FakeRunner is enough because nothing may run: the step returns the context's error
// before resolving a manager.
TEST(InstallPackages, CancelledContextRunsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto runner = std::make_shared<FakeRunner>();
  workflow::Step step = installPackages({.runner = runner, .manager = "apt-get", .packages = {"curl"}});
  DiscardWriter out;

  EXPECT_TRUE(step.run(ctx, out).same(errCanceled()));
  EXPECT_TRUE(runner->specs().empty());
}

}  // namespace
}  // namespace vx::steps::system
