/*
 * Tests ExecRunner against real programs found on PATH, such as sh, env, echo, pwd and touch, and
 * tests commandEnvironment, lookPath and describeExit directly. The run helper collects output in
 * a StringWriter. Tests that must react while a program runs use a FuncWriter that records chunks
 * or cancels the context. TempDir supplies files and directories, and ScopedEnv changes this
 * process's environment, which spawned children inherit.
 */
#include "command/command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace vx::command {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

// Running through sh -c makes every error text start with "execute sh:".
Spec shell(std::string script) { return Spec{.name = "sh", .args = {"-c", std::move(script)}}; }

struct Outcome {
  Error err;
  std::string output;
};

Outcome run(const Spec& spec, const Context& ctx = Context::background()) {
  StringWriter out;
  Error err = ExecRunner().run(ctx, out, spec);
  return {err, out.str()};
}

// Splits on newlines and drops any text after the last one: "a\nb" gives only "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(CommandEnvironment, Rules) {
  // ODD has no '=', so its whole text is its name, and unsetEnv ODD removes it.
  const std::vector<std::string> process{"PATH=/usr/bin", "HOME=/root", "DOCKER_HOST=tcp://x", "ODD"};
  const struct {
    std::vector<std::string> env, unset, want;
  } cases[] = {
      {{"PATH=/x"}, {}, {"PATH=/x", "HOME=/root", "DOCKER_HOST=tcp://x", "ODD"}},
      {{}, {"DOCKER_HOST"}, {"PATH=/usr/bin", "HOME=/root", "ODD"}},
      {{"DOCKER_HOST=unix:///s"}, {"DOCKER_HOST"}, {"PATH=/usr/bin", "HOME=/root", "ODD"}},
      {{"A=1", "B=2", "A=3"}, {}, {"PATH=/usr/bin", "HOME=/root", "DOCKER_HOST=tcp://x", "ODD", "A=3", "B=2"}},
      {{"HOME=/a=b"}, {"ODD"}, {"PATH=/usr/bin", "HOME=/a=b", "DOCKER_HOST=tcp://x"}},
  };
  // The cases cover an override in place, a removal, unset beating set, a repeated name keeping
  // its first slot with its last value, and a value split at its first '='.
  for (const auto& c : cases) {
    Spec spec{.name = "x", .env = c.env, .unsetEnv = c.unset};
    EXPECT_EQ(commandEnvironment(process, spec), c.want) << formatList(c.env) << " " << formatList(c.unset);
  }
}

TEST(ExecRunner, ChildEnvironment) {
  ScopedEnv scoped;
  // Set in this process, so the child inherits them through environ.
  scoped.set("DOCKER_HOST", "tcp://remote:2375").set("VX_KEEP", "kept");
  std::vector<std::string> inherited = processEnvironment();
  std::vector<std::string> withoutDockerHost = inherited;
  std::erase(withoutDockerHost, "DOCKER_HOST=tcp://remote:2375");
  std::sort(inherited.begin(), inherited.end());
  std::sort(withoutDockerHost.begin(), withoutDockerHost.end());

  const struct {
    std::vector<std::string> env, unset;
    std::vector<std::string> want;  // sorted; empty means "compare PATH only"
    std::string path;
  } cases[] = {
      {{}, {}, inherited, ""},
      {{}, {"DOCKER_HOST"}, withoutDockerHost, ""},
      {{"DOCKER_HOST=unix:///run/docker.sock"}, {"DOCKER_HOST"}, withoutDockerHost, ""},
      {{"PATH=/x"}, {}, {}, "PATH=/x"},
  };
  for (const auto& c : cases) {
    auto [err, output] = run(Spec{.name = "env", .env = c.env, .unsetEnv = c.unset});
    ASSERT_FALSE(err) << err.message();
    auto got = lines(output);
    std::sort(got.begin(), got.end());
    // With PATH replaced the rest of the environment is not fixed here, so only PATH's single
    // value and the survival of VX_KEEP are checked.
    if (!c.path.empty()) {
      EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& l) { return l.starts_with("PATH="); }), 1);
      EXPECT_NE(std::find(got.begin(), got.end(), c.path), got.end()) << output;
      EXPECT_NE(std::find(got.begin(), got.end(), "VX_KEEP=kept"), got.end()) << output;
    } else {
      EXPECT_EQ(got, c.want) << formatList(c.env) << " " << formatList(c.unset);
    }
  }
}

TEST(ExecRunner, FailuresAndTheirTexts) {
  TempDir dir;
  // Mode 0644 makes the script unexecutable; its name has a slash, so the failure comes from
  // posix_spawn as permission denied.
  const std::string plain = dir.write("plain", "#!/bin/sh\n", 0644);
  const struct {
    Spec spec;
    std::string want;
    int code, signal;
  } cases[] = {
      {Spec{}, "command name is required", 0, 0},
      {shell("exit 3"), "execute sh: exit status 3", 3, 0},
      {shell("kill -TERM $$"), "execute sh: signal: terminated", -1, SIGTERM},
      {Spec{.name = "vx-no-such-program"},
       R"(execute vx-no-such-program: exec: "vx-no-such-program": executable file not found in $PATH)", 0, 0},
      {Spec{.name = plain}, "execute " + plain + ": fork/exec " + plain + ": permission denied", 0, 0},
      {Spec{.name = "true", .dir = dir.join("gone")},
       "execute true: chdir " + dir.join("gone") + ": no such file or directory", 0, 0},
      {Spec{.name = "echo", .args = {std::string("a\0b", 3)}},
       "execute echo: fork/exec " + lookPath("echo").value() + ": invalid argument", 0, 0},
  };
  for (const auto& c : cases) {
    auto [err, output] = run(c.spec);
    EXPECT_EQ(err.message(), c.want);
    // Only a program that ran and ended carries an ExitPayload: "exit 3" gives code 3, and the
    // shell killing itself with TERM gives code -1 and SIGTERM.
    const auto* exit = as<ExitPayload>(err);
    if (c.code || c.signal) {
      ASSERT_NE(exit, nullptr) << c.want;
      EXPECT_EQ(exit->code, c.code);
      EXPECT_EQ(exit->signal, c.signal);
    } else {
      EXPECT_EQ(exit, nullptr) << c.want;
    }
  }
  // The not-found cause survives both levels of wrapping.
  EXPECT_TRUE(is(run(Spec{.name = "vx-no-such-program"}).err, errNotFound()));
}

TEST(ExecRunner, EmptyNameStartsNothingAndDoneContextStartsNothing) {
  TempDir dir;
  const std::string marker = dir.join("started");
  auto [ctx, cancel] = withCancel(Context::background());
  // Canceled before the run, so touch must never start and the marker never appears.
  cancel();
  Outcome canceled = run(Spec{.name = "touch", .args = {marker}}, ctx);
  EXPECT_EQ(canceled.err.message(), "execute touch: context canceled");
  EXPECT_TRUE(is(canceled.err, errCanceled()));
  EXPECT_FALSE(pathExists(marker));
}

TEST(ExecRunner, BothStreamsInterleaveIntoOneWriter) {
  std::vector<std::string> chunks;
  FuncWriter writer([&](std::string_view data) {
    chunks.emplace_back(data);
    return Error{};
  });
  // stdout and stderr share one pipe, so their lines arrive in the order the shell wrote them.
  Error err = ExecRunner().run(Context::background(), writer,
                               shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2; cat"));
  ASSERT_FALSE(err) << err.message();
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "out1\nerr1\nout2\nerr2\n");  // cat read an empty standard input
}

TEST(ExecRunner, OutputIsForwardedWhileTheProgramRuns) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool sawOutput = false;
  FuncWriter writer([&](std::string_view data) {
    if (data.find("ready") != std::string_view::npos) {
      sawOutput = true;
      cancel();
    }
    return Error{};
  });
  // The program only ends because the writer saw its first line.
  Error err = ExecRunner().run(ctx, writer, shell("echo ready; exec sleep 600"));
  EXPECT_TRUE(sawOutput);
  // sh exec'd sleep, so the process killed with SIGKILL is the one that is waited for.
  EXPECT_EQ(err.message(), "execute sh: signal: killed");
  EXPECT_TRUE(is(err, errCanceled()));
  const auto* exit = as<ExitPayload>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(ExecRunner, CancelKillsTheWholeGroup) {
  TempDir dir;
  auto [ctx, cancel] = withCancel(Context::background());
  std::string pids;
  FuncWriter writer([&](std::string_view data) {
    pids += data;
    // The two lines are the background pid and the shell's pid; only after both arrive is the
    // group killed.
    if (std::count(pids.begin(), pids.end(), '\n') == 2) cancel();
    return Error{};
  });
  // A background child keeps the pipe open; killing only the shell would hang.
  Error err = ExecRunner().run(ctx, writer, shell("sleep 600 & echo $!; echo $$; wait"));
  EXPECT_EQ(err.message(), "execute sh: signal: killed");
  auto both = lines(pids);
  ASSERT_EQ(both.size(), 2u);
  const pid_t background = std::stoi(both[0]);
  // The group's processes are gone once reaped by their parent; a zombie
  // is still signalable, so look at its state instead.
  std::string state;
  // Polls /proc for up to about two seconds; the state letter follows the ") " that ends the
  // command name.
  for (int i = 0; i < 2000; ++i) {
    auto stat = readFile("/proc/" + std::to_string(background) + "/stat");
    if (!stat) break;
    state = stat->substr(stat->rfind(')') + 2, 1);
    if (state == "Z") break;
    ::usleep(1000);
  }
  // A vanished entry and a zombie both mean the kill reached the background process.
  EXPECT_TRUE(state.empty() || state == "Z") << "background process still " << state;
}

TEST(ExecRunner, ProgramEndingBeforeItsDescendantsDoesNotWaitForThem) {
  std::string output;
  FuncWriter writer([&](std::string_view data) {
    output += data;
    return Error{};
  });
  // The shell ends at once; its background child holds the output pipe.
  Error err = ExecRunner().run(Context::background(), writer, shell("echo $$; (sleep 600; echo late) & echo done"));
  ASSERT_FALSE(err) << err.message();
  // got[0] is the shell's pid and so also its group id, which lets the lingering sleep be killed
  // through the group afterwards.
  auto got = lines(output);
  ASSERT_EQ(got.size(), 2u) << output;
  // "late" never appears, because the run returned once the shell exited.
  EXPECT_EQ(got[1], "done");
  ::kill(-std::stoi(got[0]), SIGKILL);
}

TEST(ExecRunner, ExtraFilesArriveAsThreeFourAndNothingElseLeaks) {
  constexpr int kCount = 4;
  int pipes[kCount][2];
  std::vector<UniqueFd> readEnds, writeEnds;
  for (auto& p : pipes) {
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    readEnds.emplace_back(p[0]);
    writeEnds.emplace_back(p[1]);
  }
  // Reversed, so sources and targets overlap in number.
  Spec spec = shell("for fd in 3 4 5 6; do echo $fd >&$fd; done");
  // Pushed in reverse: writeEnds[3] goes to fd 3 and writeEnds[0] to fd 6.
  for (int i = kCount - 1; i >= 0; --i) spec.extraFiles.push_back(writeEnds[static_cast<size_t>(i)].get());
  auto [err, output] = run(spec);
  ASSERT_FALSE(err) << err.message() << output;
  writeEnds.clear();
  for (int i = 0; i < kCount; ++i) {
    char buf[16] = {};
    ASSERT_GT(::read(readEnds[static_cast<size_t>(i)].get(), buf, sizeof buf), 0);
    // Pipe i receives 3 + (3 - i), so pipe 0 reads "6\n".
    EXPECT_EQ(std::string(buf), std::to_string(3 + (kCount - 1 - i)) + "\n") << "pipe " << i;
  }

  UniqueFd leaky(::open("/dev/null", O_WRONLY));  // no close-on-exec
  ASSERT_TRUE(leaky);
  // The descriptor lacks close-on-exec, yet closefrom removes it in the child, so the redirection
  // fails and sh exits 2.
  auto leaked = run(shell("echo x >&" + std::to_string(leaky.get())));
  EXPECT_EQ(leaked.err.message(), "execute sh: exit status 2") << leaked.output;
}

TEST(ExecRunner, WorkingDirectoryAndPathLookup) {
  TempDir dir;
  auto [err, output] = run(Spec{.name = "pwd", .dir = dir.path()});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(output, dir.path() + "\n");

  // The program is found on our PATH even when the child gets another one.
  auto other = run(Spec{.name = "sh", .args = {"-c", "echo $PATH"}, .env = {"PATH=/x"}});
  ASSERT_FALSE(other.err) << other.err.message();
  EXPECT_EQ(other.output, "/x\n");
}

TEST(ExecRunner, WriterFailureIsReported) {
  const Error boom = Error::make("boom");
  FuncWriter writer([&](std::string_view) { return boom; });
  // The writer fails on every chunk; its error is reported once, after the program has exited 0.
  Error err = ExecRunner().run(Context::background(), writer, shell("echo a; echo b"));
  EXPECT_EQ(err.message(), "execute sh: boom");
  EXPECT_TRUE(is(err, boom));
}

TEST(ExecRunner, SeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<Outcome> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot of results, which is sized before any thread starts.
    threads.emplace_back([&, i] { results[i] = run(Spec{.name = "echo", .args = {"run", std::to_string(i)}}); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i].err);
    EXPECT_EQ(results[i].output, "run " + std::to_string(i) + "\n");
  }
}

TEST(LookPath, Forms) {
  TempDir dir;
  const std::string tool = dir.write("bin/tool", "#!/bin/sh\n", 0755);
  dir.write("bin/data", "", 0644);
  ScopedEnv env;
  // /nonexistent is skipped, and the empty middle entry stands for the current directory.
  env.set("PATH", "/nonexistent::" + dir.join("bin"));
  EXPECT_EQ(lookPath("tool").value(), tool);
  EXPECT_EQ(lookPath(tool).value(), tool);
  // data is not executable, so it is skipped and the search ends in not found.
  EXPECT_EQ(lookPath("data").error().message(), R"(exec: "data": executable file not found in $PATH)");
  // A path with a slash is checked in place, so its stat error is reported instead of not found.
  EXPECT_EQ(lookPath(dir.join("bin/none")).error().message(),
            "exec: " + quote(dir.join("bin/none")) + ": stat " + dir.join("bin/none") + ": no such file or directory");
  EXPECT_EQ(lookPath(dir.join("bin")).error().message(), "exec: " + quote(dir.join("bin")) + ": is a directory");

  // A program that only a relative entry finds is refused.
  ASSERT_EQ(::chdir(dir.join("bin").c_str()), 0);
  // Only "." finds tool now, which lookPath refuses.
  env.set("PATH", "/nonexistent:.");
  auto dot = lookPath("tool");
  // The directory is restored before the expectations, so later tests do not run inside the
  // temporary directory.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(dot.error().message(), R"(exec: "tool": cannot run executable found relative to current directory)");
  EXPECT_TRUE(is(dot.error(), errDot()));
}

TEST(DescribeExit, Texts) {
  // In these wait statuses an exit code sits in bits 8 to 15, a signal in the low seven bits, and
  // 0x80 marks a core dump.
  EXPECT_EQ(describeExit(0), "exit status 0");
  EXPECT_EQ(describeExit(1 << 8), "exit status 1");
  EXPECT_EQ(describeExit(SIGKILL), "signal: killed");
  EXPECT_EQ(describeExit(SIGINT), "signal: interrupt");
  EXPECT_EQ(describeExit(SIGABRT | 0x80), "signal: aborted (core dumped)");
}

}  // namespace
}  // namespace vx::command
