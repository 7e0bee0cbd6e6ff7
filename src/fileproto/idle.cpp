/*
 * Runs one timer thread per transport that waits on a deadline guarded by mu_. arm moves the
 * deadline and switches the timer on or off. If the deadline passes unchanged, the thread sets
 * expired_ and closes the inner transport, which ends any blocked Recv. Recv then reports kSilent
 * instead of the inner error.
 */
#include "fileproto/idle.h"

namespace qmh::fileproto {

using SteadyClock = std::chrono::steady_clock;

const core::Error kSilent = core::Error::New("no message in time");

IdleTransport::IdleTransport(Transport& inner, SteadyClock::duration limit, Silence mode)
    : inner_(inner),
      limit_(limit),
      mode_(mode),
      deadline_(SteadyClock::now() + limit),
      armed_(mode == Silence::kAny),
      timer_([this] { watch(); }) {}

IdleTransport::~IdleTransport() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  timer_.join();
}

// Restarts the limit; in kAwaited mode it runs only while `on`.
void IdleTransport::arm(bool on) {
  {
    std::lock_guard lk(mu_);
    deadline_ = SteadyClock::now() + limit_;
    armed_ = on || mode_ == Silence::kAny;
  }
  cv_.notify_all();
}

core::Result<core::Bytes> IdleTransport::Recv() {
  if (mode_ == Silence::kAwaited) arm(true);
  auto r = inner_.Recv();
  arm(false);
  // The inner error only tells that our own Close ended the wait.
  if (!r.ok() && expired()) return kSilent;
  return r;
}

bool IdleTransport::expired() {
  std::lock_guard lk(mu_);
  return expired_;
}

void IdleTransport::watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!armed_) {
      cv_.wait(lk, [&] { return stop_ || armed_; });
      continue;
    }
    const auto until = deadline_;
    // Any change of stop_, armed_ or the deadline restarts the loop; only a deadline reached
    // untouched falls through to closing.
    if (cv_.wait_until(lk, until, [&] { return stop_ || !armed_ || deadline_ != until; })) continue;
    expired_ = true;
    lk.unlock();
    inner_.Close();
    return;
  }
}

}  // namespace qmh::fileproto
