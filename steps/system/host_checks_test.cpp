/*
 * Tests the host-check steps by running each one with a background context and a string writer,
 * then comparing the output and error text. The command check runs under a temporary PATH holding
 * two executable scripts and one non-executable file, so lookups succeed or fail without depending
 * on the host. A cancelled context is checked to stop every step before it writes.
 */
#include "steps/system/host_checks.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"

namespace vx::steps::system {
namespace {

struct Outcome {
  std::string output;
  std::string error;
};

// A step that succeeds yields an empty message here, so success cases expect "".
Outcome runStep(const workflow::Step& step) {
  StringWriter out;
  Error err = step.run(Context::background(), out);
  return {out.str(), err.message()};
}

// Replaces PATH for the lifetime of the object.
class ScopedPath {
 public:
  // Remembers whether PATH was set at all, so the destructor can unset it instead of leaving an
  // empty value.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(HostChecks, Identities) {
  struct Want {
    workflow::Step step;
    std::string id, title, description;
  };
  const std::vector<Want> cases = {
      {requireLinux(), "require-linux", "Проверка операционной системы",
       "Проверяем, что установщик запущен на Linux."},
      {requireArchitecture({"amd64"}), "require-architecture", "Проверка архитектуры",
       "Проверяем архитектуру сервера."},
      {requireCommands({"rm"}), "require-commands", "Проверка системных компонентов",
       "Проверяем наличие необходимых команд."},
  };
  for (const Want& want : cases) {
    EXPECT_EQ(want.step.id, want.id);
    EXPECT_EQ(want.step.title, want.title);
    EXPECT_EQ(want.step.description, want.description);
  }
}

TEST(HostChecks, CancelledContextStopsEveryCheck) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  for (const workflow::Step& step :
       {requireLinux(), requireArchitecture({"amd64"}), requireCommands({"rm"})}) {
    StringWriter out;
    EXPECT_TRUE(step.run(ctx, out).same(errCanceled())) << step.id;
    EXPECT_EQ(out.str(), "") << step.id;
  }
}

TEST(RequireLinux, Passes) {
  Outcome got = runStep(requireLinux());
  EXPECT_EQ(got.output, "Операционная система Linux поддерживается\n");
  EXPECT_EQ(got.error, "");
}

TEST(RequireArchitecture, ComparesTheBuildArchitecture) {
#if defined(__x86_64__)
  ASSERT_EQ(buildArchitecture(), "amd64");
#endif
  // The cases are built from this build's own architecture name, so they hold on any supported
  // target.
  const std::string arch(buildArchitecture());
  struct Case {
    std::vector<std::string> allowed;
    Outcome want;
  };
  // A list containing the build's name passes wherever the name sits. Near misses and wrong letter
  // case fail, and an empty list fails with an empty tail.
  const std::vector<Case> cases = {
      {{arch}, {"Архитектура " + arch + " поддерживается\n", ""}},
      {{"s390", arch}, {"Архитектура " + arch + " поддерживается\n", ""}},
      {{"arm64x"}, {"", "unsupported architecture " + arch + "; expected one of: arm64x"}},
      {{"arm64x", "AMD64"},
       {"", "unsupported architecture " + arch + "; expected one of: arm64x, AMD64"}},
      {{}, {"", "unsupported architecture " + arch + "; expected one of: "}},
  };
  for (const Case& c : cases) {
    Outcome got = runStep(requireArchitecture(c.allowed));
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.error, c.want.error);
  }
}

TEST(RequireCommands, ListsFoundCommandsAndStopsAtTheFirstMissing) {
  testkit::TempDir bin;
  const std::string rm = bin.write("rm", "#!/bin/sh\n", 0755);
  const std::string systemctl = bin.write("systemctl", "#!/bin/sh\n", 0755);
  // Mode 0644 puts this file on PATH without making it executable, so lookPath reports docker as
  // not found.
  bin.write("docker", "not executable\n", 0644);
  // Only the temporary directory is on PATH, so the host's own commands cannot be found.
  ScopedPath path(bin.path());

  struct Case {
    std::vector<std::string> names;
    Outcome want;
  };
  // With docker missing, rm and systemctl are already printed and apt-get is never looked up.
  // Listing docker first yields no output at all.
  const std::vector<Case> cases = {
      {{}, {"", ""}},
      {{"rm", "systemctl"}, {"rm: " + rm + "\nsystemctl: " + systemctl + "\n", ""}},
      {{"rm", "systemctl", "docker", "apt-get"},
       {"rm: " + rm + "\nsystemctl: " + systemctl + "\n",
        "required command \"docker\" is not available: exec: \"docker\": executable file not found in $PATH"}},
      {{"docker", "rm"},
       {"", "required command \"docker\" is not available: exec: \"docker\": executable file not found in $PATH"}},
  };
  for (const Case& c : cases) {
    Outcome got = runStep(requireCommands(c.names));
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.error, c.want.error);
  }
}

}  // namespace
}  // namespace vx::steps::system
