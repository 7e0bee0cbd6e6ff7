/*
 * Tests Context: a Background that never ends, cancellation that is idempotent and keeps its first
 * reason, endings that pass down to descendants and never up, deadlines fired by a timer thread
 * and the earlier of parent and child deadlines, and the OnDone registration rules. Those rules
 * cover callbacks run at once when already ended, unregistration through reset or move-assignment,
 * a reset from inside its own callback, and a reset that waits for a callback running on another
 * thread. The last tests race cancels, timers and registrations and create many short-lived
 * children. Every wait is bounded by kPatience so a failure does not hang the run.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

namespace qmh::core {
namespace {

using namespace std::chrono_literals;

// Long enough that it only runs out when something is broken.
constexpr auto kPatience = 10s;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  bool ran = false;
  // Background drops the callback and returns an empty registration, so it can never run.
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelEndsWithCanceledOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err().ok());
  cancel();
  // The second cancel finds the context done and returns without touching the reason or the
  // callbacks.
  cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().Is(kCanceled));
  EXPECT_EQ(ctx.err().text(), "context canceled");
  // The first cancel takes the callbacks out of the context before running them, so a callback
  // runs once.
  EXPECT_EQ(runs, 1);
  // The predicate is already true, so a zero wait still returns true.
  EXPECT_TRUE(ctx.WaitFor(0s));
}

TEST(ContextTest, ParentEndsWholeSubtreeWithItsReason) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  // The one-hour deadline is far off, so this context ends through its parent, with kCanceled.
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = Context::WithCancel(root);

  // A cancelled child only removes itself from the root's children; the parent is never touched.
  cancelSibling();
  EXPECT_FALSE(root.done()) << "a child must not end its parent";
  EXPECT_FALSE(child.done());

  cancelRoot();
  for (const Context* c : {&root, &child, &grandchild}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(c->err().Is(kCanceled));
  }
  // Cancelling contexts that have already ended is a no-op, left here so every cancel function is
  // called.
  cancelChild();
  cancelGrandchild();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The parent is already done, so the child copies its reason at creation, is never linked to it
  // and starts no timer.
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().Is(kCanceled));
  cancelChild();
}

TEST(ContextTest, DeadlineFiresWithoutAnyoneAsking) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  std::promise<std::thread::id> fired;
  auto reg = ctx.OnDone([&] { fired.set_value(std::this_thread::get_id()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // The deadline is fired by a detached timer thread, so the callback runs off the test thread.
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.err().Is(kDeadlineExceeded)) << "a later cancel keeps the first reason";
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  // Cancel wakes the timer, which sees the context done and leaves the reason as kCanceled.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  cancel();
  EXPECT_TRUE(ctx.err().Is(kCanceled));
}

TEST(ContextTest, DeadlineInThePastEndsAtOnce) {
  // A deadline already passed is handled inside creation, so the context is done before it is
  // returned.
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().Is(kDeadlineExceeded));
  cancel();
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  const auto soon = Clock::now() + 50ms;
  auto [parent, cancelParent] = Context::WithDeadline(Context::Background(), soon);
  // One hour is later than the parent's deadline, so the child inherits that deadline and starts
  // no timer of its own.
  auto [later, cancelLater] = Context::WithTimeout(parent, 1h);
  auto [plain, cancelPlain] = Context::WithCancel(parent);
  const auto earlier = Clock::now() + 10ms;
  // This deadline is earlier than the parent's, so only this child starts its own timer.
  auto [sooner, cancelSooner] = Context::WithDeadline(parent, earlier);
  EXPECT_EQ(later.deadline(), soon);
  EXPECT_EQ(plain.deadline(), soon);
  EXPECT_EQ(sooner.deadline(), earlier);

  // All end through deadlines without anyone cancelling; the parent's reason passes on.
  for (const Context* c : {&later, &plain, &sooner}) {
    ASSERT_TRUE(c->WaitFor(kPatience));
    EXPECT_TRUE(c->err().Is(kDeadlineExceeded));
  }
  cancelParent();
  cancelLater();
  cancelPlain();
  cancelSooner();
}

TEST(ContextTest, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Nothing has ended the context, so a 1 ms wait times out and returns false.
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(kPatience));
  t.join();
}

TEST(ContextTest, OnDoneAfterEndRunsNowOnCallersThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::thread::id ranOn;
  // The context already ended, so OnDone runs the callback inline before returning.
  auto reg = ctx.OnDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, ResetRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  // reset unregisters the slot before the cancel, so the later cancel finds nothing to run.
  reg.reset();
  cancel();
  EXPECT_FALSE(ran);

  // Move-assigning over a live registration unregisters it too.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  bool first = false;
  bool second = false;
  auto r2 = ctx2.OnDone([&] { first = true; });
  // Move-assignment resets the old registration first, so only the new callback stays registered.
  r2 = ctx2.OnDone([&] { second = true; });
  cancel2();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

TEST(ContextTest, RegistrationDestroyedInsideItsCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto reg = std::make_unique<Context::Registration>();
  bool ran = false;
  *reg = ctx.OnDone([&] {
    ran = true;
    // reset sees that the callback runs on its own thread and skips waiting, which would otherwise
    // deadlock.
    reg.reset();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reg, nullptr);
}

TEST(ContextTest, ResetWaitsForCallbackRunningElsewhere) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  auto releaseF = release.get_future();
  std::atomic<bool> finished{false};
  Context::Registration reg = ctx.OnDone([&] {
    started.set_value();
    // Keeps the callback running on the canceller thread until the test releases it.
    releaseF.wait();
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  std::atomic<bool> sawFinished{false};
  std::promise<void> resetDone;
  std::thread resetter([&] {
    // reset must block until the callback on the other thread has finished.
    reg.reset();
    sawFinished = finished.load();
    resetDone.set_value();
  });
  release.set_value();
  ASSERT_EQ(resetDone.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(sawFinished) << "reset() returned while the callback was still running";
  resetter.join();
  canceller.join();
}

TEST(ContextTest, ConcurrentCancelAndRegistrationAreSafe) {
  // Races timers, cancels and unregistering; run under the sanitizers.
  for (int i = 0; i < 200; ++i) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    // Timeouts cycle through 0 to 300 µs in 50 µs steps; at i = 0 the deadline has already passed,
    // so the context starts ended and r1 runs inline.
    auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::microseconds(i % 7 * 50));
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    auto count = [&] {
      std::lock_guard lk(mu);
      ++runs;
      cv.notify_all();
    };
    auto r1 = ctx.OnDone(count);
    std::thread a([c = cancel] { c(); });
    std::thread b([c = cancelParent] { c(); });
    // Registered while both cancels race, so it may run inline or from whichever thread ends the
    // context.
    auto r2 = ctx.OnDone(count);
    {
      // Whichever thread ended the context runs the callbacks, maybe after done() is seen.
      std::unique_lock lk(mu);
      // Waits on the counter rather than on done(), since callbacks can still be running after
      // done() turns true.
      ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return runs == 2; }));
    }
    a.join();
    b.join();
    r1.reset();
    r2.reset();
    EXPECT_EQ(runs, 2);
  }
}

TEST(ContextTest, ManyShortLivedChildrenOfOneParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    // Cancelling each child removes it from the parent's children and wakes its one-hour timer
    // thread so that thread returns.
    auto [child, cancel] = Context::WithTimeout(parent, 1h);
    auto reg = child.OnDone([] {});
    cancel();
    EXPECT_TRUE(child.done());
  }
  // Children dropped without cancel leave nothing behind either.
  for (int i = 0; i < 1000; ++i) (void)Context::WithCancel(parent);
  // Dropping the children must not affect the parent, which ends only on its own cancel.
  EXPECT_FALSE(parent.done());
  cancelParent();
}

}  // namespace
}  // namespace qmh::core
