/*
 * Wall-clock helpers: the real clock as a NowFn, RFC 3339 formatting in UTC through core::Time,
 * and a rounded-up wait for Retry-After.
 */
#include "clock.h"

#include "core/time.h"

namespace qmh::clouddev {

NowFn SystemNow() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string Rfc3339(SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Integer division truncates toward zero, so times before the epoch are moved down one second.
  // For example, -1ns gives sec 0 and nsec -1, which becomes sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return core::Time::FromUnix(sec, static_cast<int32_t>(nsec), 0).Format();
}

std::chrono::seconds SecondsUntil(SysTime now, SysTime until) {
  if (until <= now) return std::chrono::seconds(1);
  // Rounds up: 29s+1ns gives 30s. The check below keeps the one-second floor.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return left.count() < 1 ? std::chrono::seconds(1) : left;
}

}  // namespace qmh::clouddev
