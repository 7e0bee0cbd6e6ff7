/*
 * Drives WindowLimiter with times counted from one fixed SysTime origin. It checks a limit of 3
 * events per 60 s, that a second key is counted separately, that the wait shrinks as old events
 * leave the window, and that a fractional wait is rounded up.
 */
#include "ratelimit.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;

TEST(WindowLimiter, Sequence) {
  const SysTime t0{std::chrono::seconds(1000)};
  WindowLimiter lim(3, 60s);
  struct Step {
    const char* key;
    std::chrono::seconds at;
    std::optional<std::chrono::seconds> want;
  };
  const Step steps[] = {
      {"a", 0s, std::nullopt},  {"a", 10s, std::nullopt}, {"a", 20s, std::nullopt},
      {"a", 30s, 30s},          // the first event leaves the window at 60 s
      {"b", 30s, std::nullopt},  // other keys are counted apart
      {"a", 59s, 1s},           {"a", 60s, std::nullopt}, {"a", 61s, 9s},
      {"a", 200s, std::nullopt},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(lim.Take(s.key, t0 + s.at), s.want) << s.key << " at " << s.at.count();
  }
}

TEST(WindowLimiter, FractionalWaitRoundsUp) {
  const SysTime t0{std::chrono::seconds(1000)};
  WindowLimiter lim(1, 60s);
  EXPECT_EQ(lim.Take("k", t0), std::nullopt);
  // The first event leaves at 60 s, so the remaining wait is 0.5 s, which is reported as 1 s.
  EXPECT_EQ(lim.Take("k", t0 + 59500ms), 1s);
}

}  // namespace
}  // namespace qmh::clouddev
