// Ctrl-C and SIGTERM as a stop signal instead of the end of the process, so a verb can
// clean up at the agent before it exits.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/context.h"

namespace qmh::ctl {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later
  // (so make this before any), and waits for them on a thread of its own.
  StopSignals();
  // Ends the waiting thread and restores the calling thread's signal mask.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Done once SIGINT or SIGTERM has arrived.
  const core::Context& Stopped() const { return stopped_; }
  // The first of them that arrived; 0 before.
  int signal() const { return signal_.load(); }

 private:
  void wait();

  sigset_t old_{};
  core::Context stopped_;
  std::function<void()> stop_;
  std::atomic<int> signal_{0};
  std::atomic<bool> ending_{false};
  std::thread waiter_;
};

}  // namespace qmh::ctl
