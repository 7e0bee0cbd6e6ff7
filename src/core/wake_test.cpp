/*
 * Tests the wake primitives. Repeated Trigger::Fire calls merge into one pending signal. A Fire
 * wakes each watching Waker only while its Watch handle lives. A Waker keeps a wake that came
 * before the wait. TaskGroup::Wait returns only after every task has run.
 */
#include "core/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/tasks.h"

namespace qmh::core {
namespace {

using namespace std::chrono_literals;

TEST(Trigger, BurstsMergeIntoOnePendingSignal) {
  Trigger t;
  EXPECT_FALSE(t.Take());
  t.Fire();
  t.Fire();
  t.Fire();
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Take());
}

TEST(Trigger, WakesEveryWatcherUntilTheWatchEnds) {
  Trigger t;
  Waker a, b;
  {
    auto wa = t.Watching(a);
    auto wb = t.Watching(b);
    std::thread fire([&] { t.Fire(); });
    EXPECT_TRUE(a.WaitUntil(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(b.WaitUntil(std::chrono::steady_clock::now() + 10s));
    fire.join();
  }
  // The watches were destroyed at the end of the inner scope, so this Fire reaches no Waker.
  t.Fire();  // nobody watches any more
  // The deadline is now, so WaitUntil returns at once, and false because no wake arrived.
  EXPECT_FALSE(a.WaitUntil(std::chrono::steady_clock::now()));
}

TEST(Waker, AWakeBeforeTheWaitIsNotLost) {
  Waker w;
  w.Wake();
  EXPECT_TRUE(w.WaitUntil(std::chrono::steady_clock::now()));
  // The first WaitUntil used up the wake, so this one times out after 1 ms.
  EXPECT_FALSE(w.WaitUntil(std::chrono::steady_clock::now() + 1ms));
}

TEST(TaskGroup, WaitReturnsAfterEveryTask) {
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) g.Go([&] { done.fetch_add(1); });
    g.Wait();
    EXPECT_EQ(done.load(), 8);
  }
}

}  // namespace
}  // namespace qmh::core
