#include "signals.h"

#include <pthread.h>

namespace qmh::ctl {

namespace {

// Sent to the waiting thread alone to end it.
constexpr int kWake = SIGUSR1;

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWake);
  return set;
}

}  // namespace

StopSignals::StopSignals() : stopped_(core::Context::Background()) {
  auto [ctx, stop] = core::Context::WithCancel(core::Context::Background());
  stopped_ = std::move(ctx);
  stop_ = std::move(stop);
  const sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  waiter_ = std::thread([this] { wait(); });
}

StopSignals::~StopSignals() {
  ending_ = true;
  pthread_kill(waiter_.native_handle(), kWake);
  waiter_.join();
  // Signals that came after the waiter's last look would strike once unblocked; the
  // verb is ending anyway, so they are dropped.
  const sigset_t set = Watched();
  timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void StopSignals::wait() {
  const sigset_t set = Watched();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == kWake) {
      // A stray SIGUSR1 from outside must not end the watch.
      if (ending_) return;
      continue;
    }
    int none = 0;
    signal_.compare_exchange_strong(none, sig);
    stop_();
  }
}

}  // namespace qmh::ctl
