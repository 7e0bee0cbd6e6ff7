// Waking a waiting thread from several sources at once: a Waker is what one thread
// waits on; a Trigger is a pending-or-not signal (a queue of capacity 1 whose values
// carry nothing) that wakes every Waker watching it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace qmh::core {

class Waker {
 public:
  void Wake() {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Waits until woken or `until` passes; true when woken. Either way the wake is used up.
  bool WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return woken_; });
    return std::exchange(woken_, false);
  }
  // Waits until woken and uses the wake up.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Trigger {
 public:
  // Makes the signal pending without waiting; a pending signal absorbs this one.
  void Fire() {
    std::lock_guard lk(mu_);
    pending_ = true;
    for (Waker* w : watchers_) w->Wake();
  }
  // Uses up the pending signal; false when there was none.
  bool Take() {
    std::lock_guard lk(mu_);
    return std::exchange(pending_, false);
  }

  // Wakes `w` at every Fire until the returned handle is destroyed.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : t_(std::exchange(o.t_, nullptr)), it_(o.it_) {}
    Watch& operator=(Watch&&) = delete;
    ~Watch() {
      if (t_ == nullptr) return;
      std::lock_guard lk(t_->mu_);
      t_->watchers_.erase(it_);
    }

   private:
    friend class Trigger;
    Watch(Trigger* t, std::list<Waker*>::iterator it) : t_(t), it_(it) {}
    Trigger* t_ = nullptr;
    std::list<Waker*>::iterator it_;
  };
  [[nodiscard]] Watch Watching(Waker& w) {
    std::lock_guard lk(mu_);
    return Watch(this, watchers_.insert(watchers_.end(), &w));
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::list<Waker*> watchers_;
};

}  // namespace qmh::core
