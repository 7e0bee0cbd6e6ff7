// How long the cloud session loop waits before its next attempt to connect.
#pragma once

#include <chrono>
#include <optional>

namespace qmh::agent {

// Attempts double their wait from `min` up to `max`, never sooner than the service's
// Retry-After. A connection that had been up and ended is mostly a service restarting or
// a network blip: for `quickFor` after such a loss the failed attempts stay at `min`, so
// the agent is back within about `min` of the service; past that window a service that
// is really down is asked ever more rarely again.
class Reconnect {
 public:
  using Steady = std::chrono::steady_clock;

  Reconnect(Steady::duration min, Steady::duration max, Steady::duration quickFor)
      : min_(min), max_(max), quickFor_(quickFor), backoff_(min) {}

  // A connection that had been up ended at `at`; the wait before the next attempt.
  Steady::duration Lost(Steady::time_point at);
  // An attempt failed at `at`; `retryAfter` is what the service asked for (zero: nothing).
  // The wait before the next attempt (before jitter).
  Steady::duration Failed(Steady::time_point at, Steady::duration retryAfter);

 private:
  Steady::duration min_, max_, quickFor_;
  Steady::duration backoff_;
  std::optional<Steady::time_point> lostAt_;
};

}  // namespace qmh::agent
