// A clock for tests: time stands still until the test moves it, and every wait is
// visible, so a test can see how long the agent chose to wait and end the wait at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/clock.h"

namespace qmh::agent::testing {

class FakeClock final : public Clock {
 public:
  struct Wait {
    std::string what;
    Steady::duration length;
    Steady::time_point until;
    std::size_t index = 0;  // its place in the log
  };

  explicit FakeClock(core::Time start = core::Time::Now()) : wall_(start) {}

  core::Time Now() override {
    std::lock_guard lk(mu_);
    return wall_.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_));
  }
  Steady::time_point Mono() override {
    std::lock_guard lk(mu_);
    return Steady::time_point{} + std::chrono::hours(24) + elapsed_;
  }

  bool Sleep(core::Waker& w, Steady::duration d, const char* what) override {
    if (d <= Steady::duration::zero()) return true;
    std::list<Sleeper>::iterator me;
    Steady::time_point until;
    {
      std::lock_guard lk(mu_);
      until = monoLocked() + d;
      me = sleepers_.insert(sleepers_.end(), Sleeper{what, until, &w});
      log_.push_back(Wait{what, d, until, log_.size()});
    }
    changed_.notify_all();
    w.Wait();
    std::lock_guard lk(mu_);
    sleepers_.erase(me);
    const bool passed = monoLocked() >= until;
    changed_.notify_all();
    return passed;
  }

  // Moves time on and ends the waits whose time has come.
  void Advance(Steady::duration d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    for (auto& s : sleepers_) {
      if (monoLocked() >= s.until) s.w->Wake();
    }
  }

  // Waits (for real, at most `limit`) until a wait named one of `names` is under way
  // that began after the first `after` waits of the log; gives the first such wait.
  std::optional<Wait> AwaitWait(const std::vector<std::string>& names, std::size_t after = 0,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    std::optional<Wait> found;
    changed_.wait_for(lk, limit, [&] {
      for (std::size_t i = after; i < log_.size(); ++i) {
        if (std::find(names.begin(), names.end(), log_[i].what) == names.end()) continue;
        for (const auto& s : sleepers_) {
          if (s.what == log_[i].what && s.until == log_[i].until) {
            found = log_[i];
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  // Every wait so far, in order.
  std::optional<Wait> AwaitWait(const std::string& what, std::size_t after = 0,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return AwaitWait(std::vector<std::string>{what}, after, limit);
  }
  std::vector<Wait> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::size_t LogSize() {
    std::lock_guard lk(mu_);
    return log_.size();
  }

 private:
  struct Sleeper {
    std::string what;
    Steady::time_point until;
    core::Waker* w;
  };
  Steady::time_point monoLocked() const { return Steady::time_point{} + std::chrono::hours(24) + elapsed_; }

  std::mutex mu_;
  std::condition_variable changed_;
  core::Time wall_;
  Steady::duration elapsed_{};
  std::list<Sleeper> sleepers_;
  std::vector<Wait> log_;
};

}  // namespace qmh::agent::testing
