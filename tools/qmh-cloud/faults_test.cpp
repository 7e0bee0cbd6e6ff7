/*
 * Checks that injected failure rules match requests by path, and by method only when one is given,
 * and that each rule fails only as many requests as its count before letting them through.
 */
#include "faults.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

TEST(Faults, CountsDownPerRule) {
  Faults f;
  // An empty method matches any method, and the third value is how many matching requests fail:
  // here two challenge requests.
  f.Add({"", "/v1/auth/challenge", 2, {503, "unavailable", "x", std::chrono::seconds(30)}});
  f.Add({"POST", "/v1/pairings", 1, {429, "rate_limited", "y", std::chrono::seconds(5)}});
  struct Step {
    const char* method;
    const char* path;
    int want;  // 0: no failure
  };
  const Step steps[] = {
      {"POST", "/v1/auth/token", 0},       {"POST", "/v1/auth/challenge", 503},
      {"GET", "/v1/pairings", 0},          // method given: only POST fails
      {"GET", "/v1/auth/challenge", 503},  // no method: any
      {"POST", "/v1/auth/challenge", 0},   {"POST", "/v1/pairings", 429},
      {"POST", "/v1/pairings", 0},         {"POST", "/v1/auth/challenge/", 0},
  };
  for (const auto& s : steps) {
    auto got = f.Take(s.method, s.path);
    // A missing failure reads as status 0, so each step compares one number, and the method and
    // path label any step that does not match.
    EXPECT_EQ(got ? got->status : 0, s.want) << s.method << " " << s.path;
  }
}

TEST(Faults, NewRuleReplacesOld) {
  Faults f;
  f.Add({"", "/v1/turn", 5, {500, "a", "", {}}});
  f.Add({"", "/v1/turn", 1, {502, "b", "", {}}});
  EXPECT_EQ(f.Take("GET", "/v1/turn")->status, 502);
  // The count of 5 from the first rule did not survive: after the one failure of the replacing
  // rule, nothing fails.
  EXPECT_FALSE(f.Take("GET", "/v1/turn").has_value());
  f.Add({"", "/v1/turn", 1, {502, "b", "", {}}});
  f.Add({"", "/v1/turn", 0, {}});  // a count of zero clears the rule
  EXPECT_FALSE(f.Take("GET", "/v1/turn").has_value());
}

}  // namespace
}  // namespace qmh::clouddev
