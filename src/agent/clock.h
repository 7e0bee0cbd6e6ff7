// The agent's sense of time: wall time for what it records (history, expiries, pairing
// attempts) and a steady clock with waits for the cloud session loop. Tests put a
// clock of their own in its place and move it by hand, so nothing waits for real.
#pragma once

#include <chrono>
#include <memory>

#include "core/time.h"
#include "core/wake.h"

namespace qmh::agent {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  virtual ~Clock() = default;
  virtual core::Time Now() = 0;
  virtual Steady::time_point Mono() = 0;
  // Waits until `d` has passed on this clock or `w` is woken; true when the time
  // passed. `what` names the wait for tests.
  virtual bool Sleep(core::Waker& w, Steady::duration d, const char* what) = 0;
};

class RealClock final : public Clock {
 public:
  core::Time Now() override { return core::Time::Now(); }
  Steady::time_point Mono() override { return Steady::now(); }
  bool Sleep(core::Waker& w, Steady::duration d, const char* /*what*/) override {
    if (d <= Steady::duration::zero()) return true;
    return !w.WaitUntil(Steady::now() + d);
  }
};

inline std::shared_ptr<Clock> NewRealClock() { return std::make_shared<RealClock>(); }

}  // namespace qmh::agent
