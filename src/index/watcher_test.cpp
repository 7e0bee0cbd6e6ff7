#include "index/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "index/scan_testing.h"

namespace qmh::index {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Error;

// A watch period scripted by the test: each call takes the next step.
struct Step {
  std::vector<std::string> changes;  // reported first
  bool overflow = false;             // then lost events
  Error fail;                        // then this error, or (none) wait for the stop signal
};

class Script {
 public:
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}
  WatchFn fn() {
    return [this](const Context& stop, const std::string& folder, const ChangeFn& onChange,
                  const OverflowFn& onOverflow) -> Error {
      folders.add(folder);
      const std::size_t i = calls_++;
      if (i >= steps_.size()) {
        stop.Wait();
        return stop.err();
      }
      const Step& s = steps_[i];
      for (const auto& c : s.changes) onChange(c);
      if (s.overflow) onOverflow();
      if (s.fail) return s.fail;
      stop.Wait();
      return stop.err();
    };
  }
  testing::Notes<std::string> folders;  // one note per watch period

 private:
  std::vector<Step> steps_;
  std::atomic<std::size_t> calls_{0};
};

// WatchLoop on its own thread, stopped and joined at the end.
class Loop {
 public:
  explicit Loop(const WatchConfig& cfg) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, cfg] {
      WatchLoop(ctx, "/srv/udział", cfg, [this](PathSet p) { applied.add(std::move(p)); }, [this] { scans.add(1); });
      ended.add(1);
    });
  }
  ~Loop() { stop(); }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  testing::Notes<PathSet> applied;
  testing::Notes<int> scans;
  testing::Notes<int> ended;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

auto atLeast(std::size_t n) {
  return [n](const auto& v) { return v.size() >= n; };
}

TEST(WatchLoop, ChangesAreCollectedThenAppliedOnce) {
  Script script({{{"a.txt", "b/c.txt", "a.txt"}}});
  Loop loop({5ms, 1h, script.fn()});
  ASSERT_TRUE(loop.applied.waitFor(atLeast(1)));
  loop.stop();
  EXPECT_EQ(loop.applied.all(), std::vector<PathSet>{PathSet({"a.txt", "b/c.txt"})});
  EXPECT_TRUE(loop.scans.all().empty());
}

TEST(WatchLoop, LostEventsQueueAFullScan) {
  Script script({{{}, true}});
  Loop loop({5ms, 1h, script.fn()});
  ASSERT_TRUE(loop.scans.waitFor(atLeast(1)));
  loop.stop();
  EXPECT_EQ(loop.scans.all().size(), 1u);
  EXPECT_EQ(script.folders.all().size(), 1u);  // watching went on
}

// A failed period is logged, and after the wait a full scan is queued and watching
// starts again.
TEST(WatchLoop, AFailedWatchIsLoggedAndRetried) {
  testing::LogCapture log;
  Script script({{{}, false, Error::New("folder odłączony")}, {{}, false, Error::New("nadal brak")}});
  Loop loop({5ms, 1ms, script.fn()});
  ASSERT_TRUE(script.folders.waitFor(atLeast(3)));
  ASSERT_TRUE(loop.scans.waitFor(atLeast(2)));
  loop.stop();
  EXPECT_EQ(log.lines.all(), (std::vector<std::string>{
                                 "spis: nasłuch /srv/udział: folder odłączony – ponowię za 30 s",
                                 "spis: nasłuch /srv/udział: nadal brak – ponowię za 30 s",
                             }));
  EXPECT_EQ(loop.scans.all().size(), 2u);
  EXPECT_EQ(script.folders.all(), std::vector<std::string>(3, "/srv/udział"));
}

// Stopped while waiting to retry or while changes wait: it ends at once, drops the
// changes and queues nothing.
TEST(WatchLoop, StopEndsItWithoutApplying) {
  struct Case {
    const char* name;
    Step step;
  };
  const Case cases[] = {
      {"waiting to retry", {{}, false, Error::New("brak")}},
      {"changes waiting", {{"a.txt"}}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    Script script({c.step});
    Loop loop({1h, 1h, script.fn()});
    ASSERT_TRUE(script.folders.waitFor(atLeast(1))) << c.name;
    if (c.step.fail) {
      ASSERT_TRUE(log.lines.waitFor(atLeast(1))) << c.name;
    }
    loop.stop();
    EXPECT_EQ(loop.ended.all().size(), 1u) << c.name;
    EXPECT_TRUE(loop.applied.all().empty()) << c.name;
    EXPECT_TRUE(loop.scans.all().empty()) << c.name;
  }
}

// The real watch on a folder that does not exist fails at once, and is tried again.
TEST(WatchLoop, AMissingFolderIsRetried) {
  testing::LogCapture log;
  testing::TempDir dir;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  testing::Notes<int> scans;
  const std::string folder = dir.at("odłączony");
  std::thread t([&, ctx = ctx] { WatchLoop(ctx, folder, {5ms, 1ms, {}}, [](PathSet) {}, [&] { scans.add(1); }); });
  EXPECT_TRUE(scans.waitFor(atLeast(2)));
  cancel();
  t.join();
  const auto lines = log.lines.all();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("spis: nasłuch " + folder + ": ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" – ponowię za 30 s")) << lines[0];
}

}  // namespace
}  // namespace qmh::index
