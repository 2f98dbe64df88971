/*
 * Exercises contexts through their public calls: cancellation that spreads down but not up, late
 * children of done parents, deadlines firing through the watcher, cross-thread wakeups of sleep(),
 * done callbacks and waitReadable on a pipe.
 */
#include "core/context.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  // Cancelling the middle node leaves the parent live, while the grandchild gets the same
  // sentinel.
  cancelChild();
  EXPECT_FALSE(parent.err());
  EXPECT_TRUE(is(child.err(), errCanceled()));
  EXPECT_TRUE(is(grandchild.err(), errCanceled()));
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  cancelChild();  // idempotent
  cancelParent();
  EXPECT_TRUE(is(parent.err(), errCanceled()));
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(is(child.err(), errCanceled()));
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  // The child asks for 1h but takes the parent's 30ms deadline, so it has no watcher entry and
  // learns of the deadline through the parent or its own err() check.
  auto [child, cancelChild] = withTimeout(ctx, 1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());  // the earlier deadline wins
  Error e = child.sleep(5s);
  EXPECT_TRUE(is(e, errDeadlineExceeded()));
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
}

TEST(Context, SleepEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = Clock::now();
  Error e = ctx.sleep(10s);
  t.join();
  EXPECT_TRUE(is(e, errCanceled()));
  // The bound only checks that the 10s sleep was cut short by the cancel.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(Context::background().sleep(1ms));
}

TEST(Context, OnDoneCallbacksAndRegistrationRelease) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> calls = 0;
  auto kept = ctx.onDone([&] { ++calls; });
  {
    // This registration is destroyed at the end of the block, so its callback is erased and never
    // adds 100.
    auto dropped = ctx.onDone([&] { calls += 100; });
  }
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx.onDone([&] { calls += 10; });  // already done: runs at once
  EXPECT_EQ(calls, 11);
}

TEST(Context, WaitReadableSeesDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto ctx = Context::background();
  // Nothing is written yet, so the 10ms timeout passes and the result is the value false, not an
  // error.
  auto r = ctx.waitReadable(p[0], 10ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  r = ctx.waitReadable(p[0], 1s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace vx
