/*
 * Wraps a transport with a timer thread that closes the inner transport once no Recv has returned
 * for limit_. Recv moves deadline_ forward and notifies; watch waits until the deadline and starts
 * over whenever it has moved.
 */
#include "agent/idle.h"

namespace qmh::agent {

using SteadyClock = std::chrono::steady_clock;

IdleTransport::IdleTransport(fileproto::Transport& inner, SteadyClock::duration limit)
    : inner_(inner), limit_(limit), deadline_(SteadyClock::now() + limit), timer_([this] { watch(); }) {}

IdleTransport::~IdleTransport() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  timer_.join();
}

core::Result<core::Bytes> IdleTransport::Recv() {
  auto r = inner_.Recv();
  {
    std::lock_guard lk(mu_);
    deadline_ = SteadyClock::now() + limit_;
  }
  cv_.notify_all();
  return r;
}

bool IdleTransport::expired() {
  std::lock_guard lk(mu_);
  return expired_;
}

void IdleTransport::watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    const auto until = deadline_;
    // The wait is true when stop_ is set or a Recv moved the deadline; false means the deadline
    // passed unchanged, so the transport expires.
    if (cv_.wait_until(lk, until, [&] { return stop_ || deadline_ != until; })) continue;
    expired_ = true;
    // Closing without mu_ held lets a Recv that returns because of the close still take mu_ to
    // reset the deadline.
    lk.unlock();
    inner_.Close();
    return;
  }
}

}  // namespace qmh::agent
