/*
 * Tests for waitForStatus against a test HTTP server on a Unix socket. It keeps polling through
 * non-2xx answers until a 2xx arrives. It ends with its own timeout message on a regular file or a
 * missing path, and fails at once when stat reports anything but ENOENT. An already cancelled
 * caller gets the context's own error back.
 */
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "steps/updater/bootstrap.h"
#include "tests/testkit/http_server.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::updater {
namespace {

using namespace std::chrono_literals;

TEST(WaitForStatus, WaitsThroughErrorAnswersUntilSuccess) {
  for (int final : {200, 204}) {
    testkit::TempDir dir;
    const std::string socket = dir.join("updater.sock");
    testkit::HttpServer server({.unixSocket = socket});
    std::atomic<int> calls = 0;
    server.handle("GET", "/v1/status", [&](const testkit::HttpRequest&) {
      // The first two requests get 503 and the third gets `final`, so success takes exactly three
      // calls; trying 200 and 204 shows that any 2xx ends the wait.
      return testkit::HttpReply::text(++calls < 3 ? 503 : final, "{}");
    });
    EXPECT_TRUE(waitForStatus(Context::background(), socket, 30s, 1ms).ok()) << final;
    EXPECT_EQ(calls.load(), 3);
  }
}

TEST(WaitForStatus, PathsThatNeverAnswerTimeOut) {
  testkit::TempDir dir;
  const std::string regular = dir.write("updater.sock", "not a socket");
  const std::string missing = dir.join("run/updater.sock");
  for (const std::string& path : {regular, missing}) {
    Error err = waitForStatus(Context::background(), path, 50ms, 5ms);
    EXPECT_EQ(err.message(), "updater did not become ready at socket: " + path);
  }
}

TEST(WaitForStatus, UnexaminablePathFailsAtOnce) {
  testkit::TempDir dir;
  const std::string file = dir.write("file", "x");
  Error err = waitForStatus(Context::background(), file + "/updater.sock", 30s, 5ms);
  // Below a regular file, stat fails with ENOTDIR rather than ENOENT, so the loop returns without
  // waiting for the 30s timeout.
  EXPECT_EQ(err.message(), "inspect updater socket: stat " + file + "/updater.sock: not a directory");
}

TEST(WaitForStatus, CancelledCallerGetsItsOwnError) {
  testkit::TempDir dir;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  Error err = waitForStatus(ctx, dir.join("updater.sock"), 30s, 5ms);
  EXPECT_TRUE(is(err, errCanceled())) << err.message();
}

}  // namespace
}  // namespace vx::steps::updater
