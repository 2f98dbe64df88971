/*
 * Checks that a raised SIGTERM or SIGINT cancels the signal context and is recorded only once, and
 * that cancelling the parent reaches the child without recording a signal. It also checks that
 * destruction finishes the context and reinstates a handler installed beforehand.
 */
#include "core/signals.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

// Waits for the context without ever hanging the suite.
bool becomesDone(const Context& ctx) {
  // Bounded at 30 seconds; true only if the descriptor became readable and the context reports
  // done.
  auto r = Context::background().waitReadable(ctx.fd(), 30s);
  return r && *r && ctx.done();
}

TEST(Signals, FirstSignalCancels) {
  for (int sig : {SIGTERM, SIGINT}) {
    SignalContext signals(Context::background());
    EXPECT_FALSE(signals.context().done());
    EXPECT_EQ(signals.signal(), 0);
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_TRUE(becomesDone(signals.context())) << sig;
    EXPECT_TRUE(is(signals.context().err(), errCanceled()));
    EXPECT_EQ(signals.signal(), sig);
    // A second signal must leave the first one recorded.
    ASSERT_EQ(::raise(SIGINT), 0) << "later signals are absorbed";
    EXPECT_EQ(signals.signal(), sig);
  }
}

TEST(Signals, ParentCancellationReachesContext) {
  auto [parent, cancel] = withCancel(Context::background());
  SignalContext signals(parent);
  cancel();
  EXPECT_TRUE(is(signals.context().err(), errCanceled()));
  EXPECT_EQ(signals.signal(), 0);
}

// Global so that the capture-less handler lambda can write it.
std::atomic<int> seen{0};

TEST(Signals, PreviousHandlersComeBack) {
  struct sigaction mine{};
  mine.sa_handler = [](int sig) { seen = sig; };
  sigemptyset(&mine.sa_mask);
  struct sigaction original{};
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &original), 0);
  Context ctx = Context::background();
  {
    // Scoped so that destruction restores mine before SIGTERM is raised.
    SignalContext signals(Context::background());
    ctx = signals.context();
  }
  EXPECT_TRUE(ctx.done()) << "destruction releases the context";
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(seen.load(), SIGTERM);
  ::sigaction(SIGTERM, &original, nullptr);
}

}  // namespace
}  // namespace vx
