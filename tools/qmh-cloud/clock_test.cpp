/*
 * Checks that Rfc3339 prints UTC with only the fractional digits it needs, including a time before
 * the epoch. Also checks that SecondsUntil rounds up and never returns less than one second.
 */
#include "clock.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;

TEST(Clock, Rfc3339IsUTC) {
  struct Case {
    SysTime t;
    const char* want;
  };
  const Case cases[] = {
      {SysTime(1'700'000'000s), "2023-11-14T22:13:20Z"},
      {SysTime(1'700'000'000s + 500ms), "2023-11-14T22:13:20.5Z"},
      {SysTime(1'700'000'000s + 1ns), "2023-11-14T22:13:20.000000001Z"},
      {SysTime(-1s), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc3339(c.t), c.want);
}

TEST(Clock, SecondsUntilRoundsUpAndNeverSaysZero) {
  const SysTime now(1000s);
  struct Case {
    std::chrono::nanoseconds left;
    std::chrono::seconds want;
  };
  // 1ms rounds up to 1s. Zero and negative waits also give 1s, through the early return.
  const Case cases[] = {{30s, 30s}, {29s + 1ns, 30s}, {1ms, 1s}, {0s, 1s}, {-5s, 1s}};
  for (const auto& c : cases) EXPECT_EQ(SecondsUntil(now, now + c.left), c.want) << c.left.count();
}

}  // namespace
}  // namespace qmh::clouddev
