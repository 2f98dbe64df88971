/*
 * Runs real `sh` scripts through runProgram and checks the results. The cases cover separate
 * output and error streams, standard input, added and removed environment variables, the working
 * directory, passing a descriptor, death by signal, and a timeout that kills the program and
 * records a nonfatal test failure.
 */
#include "tests/testkit/run_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace vx::testkit {
namespace {

TEST(RunProgram, SeparatesStreamsAndPassesInputEnvAndDir) {
  TempDir dir;
  ScopedEnv env;
  // VX_DROP is set here but also listed in unsetEnv, so the shell prints its fallback "unset".
  // VX_KEEP reaches the shell from the test's own environment.
  env.set("VX_DROP", "x").set("VX_KEEP", "k");
  auto r = runProgram({.program = "sh",
                       .args = {"-c", "cat; echo \"$VX_ADD $VX_KEEP ${VX_DROP-unset} $(pwd)\"; echo oops >&2; exit 4"},
                       .env = {"VX_ADD=a"},
                       .unsetEnv = {"VX_DROP"},
                       .input = "line\n",
                       .dir = dir.path()});
  EXPECT_EQ(r.out, "line\na k unset " + dir.path() + "\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, ExtraFilesAndSignals) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The pipe is close-on-exec, so the shell reaches its write end only as descriptor 3 from
  // extraFiles. The shell then kills itself, which gives exit code -1 and SIGKILL.
  auto r = runProgram({.program = "sh", .args = {"-c", "echo three >&3; kill -KILL $$"}, .extraFiles = {p[1]}});
  ::close(p[1]);
  char buf[16] = {};
  EXPECT_GT(::read(p[0], buf, sizeof buf), 0);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf), "three\n");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunProgram, TimeoutKillsAndFails) {
  ProgramResult r;
  // runProgram adds the timeout failure itself, so the macro must capture it. Output written
  // before `exec sleep` still arrives in `out`.
  EXPECT_NONFATAL_FAILURE(
      r = runProgram({.program = "sh", .args = {"-c", "echo partial; exec sleep 600"}, .timeout = std::chrono::milliseconds(200)}),
      "did not end within 200 ms");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.signal, SIGKILL);
}

}  // namespace
}  // namespace vx::testkit
