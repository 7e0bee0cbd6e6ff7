// Threads started for a piece of work and waited for together, so the owner of what
// they use outlives them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qmh::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `fn` on a thread of its own.
  template <class F>
  void Go(F fn) {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    std::thread([this, fn = std::optional<F>(std::move(fn))]() mutable {
      (*fn)();
      // The captures go before Wait() may return: they may point into the owner.
      fn.reset();
      std::lock_guard lk(mu_);
      if (--n_ == 0) cv_.notify_all();
    }).detach();
  }

  // Returns once every started task has ended.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace qmh::core
