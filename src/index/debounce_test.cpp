/*
 * Tests PendingPaths, which collects paths against an explicit clock, and Debouncer, which hands
 * collected sets to a callback from its own thread. PendingPaths is driven by scripted adds and
 * TakeDue calls at fixed millisecond offsets from a zero time point. Applied records every set
 * handed over under its mutex and lets a test block, up to kDeadline, until a count of sets or a
 * union of paths is reached. Promises hold the callback inside its first call, so a test can add
 * paths or call Stop while an apply is under way.
 */
#include "index/debounce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qmh::index {
namespace {

using namespace std::chrono_literals;
using core::Clock;

// Bounds every wait, so a hung debouncer fails the test instead of blocking it forever.
constexpr auto kDeadline = 10s;

// Every case uses a 2 s quiet period; in "a later add postpones all", adds at 0 and 1500 ms make
// the due time 3500, so TakeDue at 2000 and 3499 gets nothing and at 3500 gets both paths.
TEST(PendingPaths, EveryAddRestartsTheQuietPeriod) {
  struct Step {
    char op;  // 'a': Add(path); 't': TakeDue
    int ms;   // time of the step
    const char* path;
    // std::nullopt expects nothing due at that time; a set expects exactly those paths.
    std::optional<PathSet> want;  // for 't'
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"due after the quiet period",
       {{'a', 0, "a", {}}, {'t', 1999, nullptr, std::nullopt}, {'t', 2000, nullptr, PathSet{"a"}}}},
      {"a later add postpones all",
       {{'a', 0, "a", {}},
        {'a', 1500, "b", {}},
        {'t', 2000, nullptr, std::nullopt},
        {'t', 3499, nullptr, std::nullopt},
        {'t', 3500, nullptr, PathSet{"a", "b"}}}},
      {"each path once", {{'a', 0, "a", {}}, {'a', 10, "a", {}}, {'t', 5000, nullptr, PathSet{"a"}}}},
      {"taken sets start over",
       {{'a', 0, "a", {}},
        {'t', 2000, nullptr, PathSet{"a"}},
        {'t', 9000, nullptr, std::nullopt},
        {'a', 9000, "b", {}},
        {'t', 10999, nullptr, std::nullopt},
        {'t', 11000, nullptr, PathSet{"b"}}}},
      {"nothing collected", {{'t', 0, nullptr, std::nullopt}, {'t', 100000, nullptr, std::nullopt}}},
  };
  // A default time point is the clock's epoch, so step times are plain offsets from it.
  const Clock::time_point t0{};
  for (const auto& c : cases) {
    // A fresh collector per case, so no case sees another's paths.
    PendingPaths p(2s);
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::milliseconds(s.ms);
      if (s.op == 'a') {
        p.Add(s.path, now);
        // After each add the due time must be that add's time plus the quiet period, whatever was
        // added before.
        EXPECT_EQ(p.Due(), now + 2s) << c.name;
      } else {
        EXPECT_EQ(p.TakeDue(now), s.want) << c.name << " at " << s.ms << " ms";
      }
    }
  }
}

// Applied sets, with a way to wait for them.
struct Applied {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PathSet> sets;

  void add(PathSet s) {
    std::lock_guard lk(mu);
    sets.push_back(std::move(s));
    cv.notify_all();
  }
  // False when kDeadline passes before n sets have arrived.
  bool waitCount(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kDeadline, [&] { return sets.size() >= n; });
  }
  bool waitAll(const PathSet& want) {
    std::unique_lock lk(mu);
    // Compares the union, so the test passes however the debouncer split the paths into sets.
    return cv.wait_for(lk, kDeadline, [&] { return unionLocked() == want; });
  }
  PathSet all() {
    std::lock_guard lk(mu);
    return unionLocked();
  }
  // The caller must hold mu; a path in several sets counts once.
  PathSet unionLocked() const {
    PathSet u;
    for (const auto& s : sets) u.insert(s.begin(), s.end());
    return u;
  }
};

TEST(Debouncer, HandsOverTheCollectedPaths) {
  Applied applied;
  Debouncer d(20ms, [&](PathSet s) { applied.add(std::move(s)); });
  d.Add("a");
  d.Add("b/c");
  d.Add("a");
  // However the adds fell into quiet periods, each path arrives.
  EXPECT_TRUE(applied.waitAll(PathSet{"a", "b/c"}));
}

TEST(Debouncer, PathsAddedDuringApplyMakeTheNextSet) {
  Applied applied;
  std::promise<void> entered;
  std::promise<void> release;
  auto releasedF = release.get_future().share();
  // std::exchange makes only the first callback call block; later calls apply at once.
  bool first = true;
  Debouncer d(1ms, [&](PathSet s) {
    if (std::exchange(first, false)) {
      entered.set_value();
      releasedF.wait();
    }
    applied.add(std::move(s));
  });
  d.Add("a");
  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
  d.Add("b");
  release.set_value();
  ASSERT_TRUE(applied.waitCount(2));
  // Holding mu keeps any late add from changing sets while they are read.
  std::lock_guard lk(applied.mu);
  EXPECT_EQ(applied.sets[0], PathSet{"a"});
  EXPECT_EQ(applied.sets[1], PathSet{"b"});
}

// With a 1 h period the timer cannot fire during the test, so Stop returning within kDeadline
// shows it does not wait for the timer, and "a" is never applied.
TEST(Debouncer, StopDropsWaitingPathsWithoutWaitingForTheTimer) {
  Applied applied;
  Debouncer d(1h, [&](PathSet s) { applied.add(std::move(s)); });
  d.Add("a");
  auto stopped = std::async(std::launch::async, [&] { d.Stop(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  d.Add("b");  // ignored after Stop
  d.Stop();    // a second Stop is harmless
  EXPECT_TRUE(applied.all().empty());
}

TEST(Debouncer, StopWaitsForTheApplyUnderWay) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releasedF = release.get_future().share();
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopReturnedBeforeApplyEnded{false};
  // The callback notes whether Stop had already returned when it was released; false means Stop
  // was still waiting on this apply.
  Debouncer d(1ms, [&](PathSet) {
    entered.set_value();
    releasedF.wait();
    stopReturnedBeforeApplyEnded = stopReturned.load();
  });
  d.Add("a");
  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
  std::thread stopper([&] {
    d.Stop();
    stopReturned = true;
  });
  release.set_value();
  // Joined before the check so Stop has fully returned.
  stopper.join();
  EXPECT_FALSE(stopReturnedBeforeApplyEnded.load());
}

}  // namespace
}  // namespace qmh::index
