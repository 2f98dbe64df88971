/*
 * Tests elevation without real privileges. FakeHost's lookPath finds only the listed names under
 * /usr/bin, and its runElevated records each argument vector and label and returns status 3. The
 * tests can therefore check which of sudo and su is chosen and what it receives. shellCommand and
 * preferSu are checked on their own, and only runElevatedCommand spawns real /bin/sh children.
 */
#include "installer/privileges.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testkit/temp_dir.h"

namespace vx::installer {
namespace {

TEST(ShellCommand, QuotesEveryElement) {
  // Covers a space inside a path, an embedded single quote and an empty element, which must still
  // appear as ''.
  const std::vector<std::string> line = {"/opt/vexidor installer", "--set", "A=it's", ""};
  EXPECT_EQ(shellCommand(line), R"('/opt/vexidor installer' '--set' 'A=it'"'"'s' '')");
}

TEST(PreferSu, AltLinuxFamily) {
  testkit::TempDir dir;
  struct Case {
    const char* content;
    bool want;
  };
  // Among the false cases, a later duplicate ID overwrites the first, and the "# altlinux" comment
  // line has no '=' and is ignored.
  const Case cases[] = {
      {"NAME=\"ALT\"\nID=altlinux\n", true},
      {"ID=\"AltLinux\"\n", true},
      {"ID=fedora\nID_LIKE=\"rhel altlinux-based centos\"\n", true},
      {"ID=debian\n", false},
      {"ID=altlinux\nID=debian\n", false},
      {"ID_LIKE='debian'\n# altlinux\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preferSu(dir.write("os-release", c.content)), c.want) << c.content;
  }
  // A missing os-release file is not an error, only false.
  EXPECT_FALSE(preferSu(dir.join("missing")));
}

struct FakeHost {
  testkit::TempDir dir;
  std::vector<std::string> found;  // programs on the fake PATH
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> labels;
  // A non-zero status shows that the runner's exit status reaches the caller unchanged.
  Elevation result{true, 3};
  StringWriter output;

  // Each call rewrites the same os-release file in dir, and both lambdas capture this, so the
  // FakeHost must outlive the returned host.
  ElevationHost host(bool root, const char* osRelease) {
    return ElevationHost{
        .root = root,
        .osReleasePath = dir.write("os-release", osRelease),
        .lookPath = [this](const std::string& name) -> Result<std::string> {
          if (std::ranges::find(found, name) == found.end()) return fail(Error::make("not found"));
          return "/usr/bin/" + name;
        },
        .runElevated = [this](const std::vector<std::string>& argv, std::string_view label) -> Result<Elevation> {
          runs.push_back(argv);
          labels.emplace_back(label);
          return result;
        },
        .output = &output,
    };
  }
};

TEST(ElevatePrivileges, RootContinuesInThisProcess) {
  FakeHost fake;
  fake.found = {"sudo", "su"};
  // Both helpers are available, yet as root neither runs and no notice is written.
  auto got = elevatePrivileges(std::vector<std::string>{"/bin/x"}, fake.host(true, "ID=debian\n"));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->handled);
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_EQ(fake.output.str(), "");
}

TEST(ElevatePrivileges, ChoosesTheMethod) {
  // The relative "./vexidor-installer" is expected as cwd plus "/vexidor-installer", because
  // elevatePrivileges makes the path absolute and drops the "./".
  const std::string cwd = std::filesystem::current_path().string();
  const std::string sudoNotice = "Для установки необходимы системные права. Запрашиваем sudo…\n";
  const std::string suNotice = "Для установки необходимы системные права. Введите пароль root…\n";
  struct Case {
    const char* name;
    const char* osRelease;
    std::vector<std::string> found;
    std::vector<std::string> wantRun;
    std::string wantLabel;
    std::string wantOutput;
  };
  // The su cases pass the whole command as one quoted -c string, while sudo gets separate
  // arguments after "--". The ID=rosa case shows that ID_LIKE alone puts su first, and the last
  // case shows that ALT Linux still falls back to sudo.
  const std::vector<Case> cases = {
      {"sudo first elsewhere",
       "ID=debian\n",
       {"sudo", "su"},
       {"/usr/bin/sudo", "--", cwd + "/vexidor-installer", "--set", "A=it's"},
       "restart installer with sudo",
       sudoNotice},
      {"su when there is no sudo",
       "ID=debian\n",
       {"su"},
       {"/usr/bin/su", "-", "root", "-c", "'" + cwd + "/vexidor-installer' '--set' 'A=it'\"'\"'s'"},
       "restart installer with su",
       suNotice},
      {"su first on ALT Linux",
       "ID=rosa\nID_LIKE=\"mandriva altlinux\"\n",
       {"sudo", "su"},
       {"/usr/bin/su", "-", "root", "-c", "'" + cwd + "/vexidor-installer' '--set' 'A=it'\"'\"'s'"},
       "restart installer with su",
       suNotice},
      {"sudo on ALT Linux without su",
       "ID=altlinux\n",
       {"sudo"},
       {"/usr/bin/sudo", "--", cwd + "/vexidor-installer", "--set", "A=it's"},
       "restart installer with sudo",
       sudoNotice},
  };
  for (const Case& c : cases) {
    FakeHost fake;
    fake.found = c.found;
    auto got = elevatePrivileges(std::vector<std::string>{"./vexidor-installer", "--set", "A=it's"},
                                 fake.host(false, c.osRelease));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(got->handled);
    EXPECT_EQ(got->status, 3);
    ASSERT_EQ(fake.runs.size(), 1u) << c.name;
    EXPECT_EQ(fake.runs[0], c.wantRun) << c.name;
    EXPECT_EQ(fake.labels[0], c.wantLabel) << c.name;
    EXPECT_EQ(fake.output.str(), c.wantOutput) << c.name;
  }
}

TEST(ElevatePrivileges, BareNameIsFoundOnThePath) {
  FakeHost fake;
  fake.found = {"sudo", "vexidor-installer"};
  // An empty os-release gives no ALT preference, and the bare name resolves through lookPath to
  // /usr/bin rather than to the current directory.
  auto got = elevatePrivileges(std::vector<std::string>{"vexidor-installer", "--yes"}, fake.host(false, ""));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0], (std::vector<std::string>{"/usr/bin/sudo", "--", "/usr/bin/vexidor-installer", "--yes"}));
}

TEST(ElevatePrivileges, Failures) {
  FakeHost fake;
  // With nothing on the fake PATH, no method exists. The empty line and the empty program name are
  // refused before any lookup, so no run is recorded.
  auto none = elevatePrivileges(std::vector<std::string>{"/bin/x"}, fake.host(false, "ID=debian\n"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "installation requires root privileges, but neither sudo nor su is available");
  for (const std::vector<std::string>& line : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    auto got = elevatePrivileges(line, fake.host(false, ""));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "installer executable path is unavailable");
  }
  EXPECT_TRUE(fake.runs.empty());
}

TEST(RunElevatedCommand, PassesTheChildStatusOn) {
  auto three = runElevatedCommand({"/bin/sh", "-c", "exit 3"}, "label");
  ASSERT_TRUE(three.has_value());
  EXPECT_TRUE(three->handled);
  EXPECT_EQ(three->status, 3);
  // The shell kills itself with SIGTERM, so it ends by signal and the status is -1.
  auto killed = runElevatedCommand({"/bin/sh", "-c", "kill -TERM $$"}, "label");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->status, -1);
  // A missing program fails at spawn, and the error carries the label as its prefix.
  auto missing = runElevatedCommand({"/nonexistent/sudo"}, "restart installer with sudo");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "restart installer with sudo: fork/exec /nonexistent/sudo: no such file or directory");
}

}  // namespace
}  // namespace vx::installer
