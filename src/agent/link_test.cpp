/*
 * Checks Reconnect's waits against tables of Lost and Failed calls made with min 1 s, max 20 s and
 * a 30 s quick window; each step gives its time since a fixed start, the service's Retry-After and
 * the expected wait.
 */
#include "agent/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmh::agent {
namespace {

using namespace std::chrono_literals;
using Steady = Reconnect::Steady;

struct Step {
  enum Kind { kLost, kFailed } kind;
  Steady::duration at;  // since the start
  Steady::duration retryAfter{};
  Steady::duration wait;  // expected
};

TEST(ReconnectTest, WaitsBetweenAttempts) {
  constexpr auto L = Step::kLost;
  constexpr auto F = Step::kFailed;
  // In the first case the fifth failure returns 16 s and doubles backoff to 32 s, which is clamped
  // to 20 s, so the sixth failure returns 20 s.
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"never connected: doubling up to the cap",
       {{F, 0s, 0s, 1s}, {F, 1s, 0s, 2s}, {F, 3s, 0s, 4s}, {F, 7s, 0s, 8s}, {F, 15s, 0s, 16s},
        {F, 31s, 0s, 20s}, {F, 51s, 0s, 20s}}},
      {"Retry-After is a floor and does not move the back-off",
       {{F, 0s, 120s, 120s}, {F, 120s, 0s, 2s}, {F, 122s, 3s, 4s}}},
      {"after a lost connection: quick attempts through the window",
       {{L, 100s, 0s, 1s}, {F, 101s, 0s, 1s}, {F, 102s, 0s, 1s}, {F, 129s, 0s, 1s}}},
      {"past the window: doubling again from the minimum",
       {{L, 100s, 0s, 1s}, {F, 101s, 0s, 1s}, {F, 130s, 0s, 1s}, {F, 131s, 0s, 2s}, {F, 133s, 0s, 4s}}},
      {"Retry-After holds inside the window too",
       {{L, 0s, 0s, 1s}, {F, 1s, 10s, 10s}, {F, 11s, 0s, 1s}}},
      {"a long outage already backed off: a new loss starts quick again",
       {{F, 0s, 0s, 1s}, {F, 1s, 0s, 2s}, {F, 3s, 0s, 4s}, {L, 60s, 0s, 1s}, {F, 61s, 0s, 1s}}},
  };
  const Steady::time_point t0{};
  for (const auto& c : cases) {
    // Each case gets a fresh Reconnect, so backoff and the last loss do not carry over between
    // cases.
    Reconnect r(1s, 20s, 30s);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const Steady::duration got =
          s.kind == Step::kLost ? r.Lost(t0 + s.at) : r.Failed(t0 + s.at, s.retryAfter);
      EXPECT_EQ(got, s.wait) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace qmh::agent
