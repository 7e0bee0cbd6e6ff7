// Wall-clock time as the store sees it. Every expiry is measured against an injected
// clock, so tests move time instead of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace qmh::clouddev {

using SysTime = std::chrono::system_clock::time_point;
using NowFn = std::function<SysTime()>;

// How far the test road may move the service's clock ahead: past this the clock would
// run out of range.
inline constexpr std::chrono::hours kMaxClockAdvance{24 * 365 * 100};

NowFn SystemNow();

// RFC 3339 in UTC with up to nine fractional digits.
std::string Rfc3339(SysTime t);

// Whole seconds from `now` until `until`, rounded up, at least one: a Retry-After that
// never invites a retry before the wait is over.
std::chrono::seconds SecondsUntil(SysTime now, SysTime until);

// A clock that moves only when told to (tests).
class ManualClock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  SysTime Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
  }
  NowFn Fn() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  SysTime now_;
};

}  // namespace qmh::clouddev
