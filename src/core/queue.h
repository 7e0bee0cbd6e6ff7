// A first-in first-out queue with a fixed capacity, safe between threads. Closing it
// wakes every waiter; a closed queue still hands out what it holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace qmh::core {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds without waiting; false when full or closed (the value is dropped).
  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits while full; false when the queue is closed or `ctx` ends first.
  bool Push(T v, const Context& ctx = Context::Background()) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nothing once the queue is closed and empty or `ctx` ends.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.done(); });
    return takeFront(lk);
  }

  // Takes a value if one is there.
  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return takeFront(lk);
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  // Removes the first value (if any) and wakes writers waiting for room.
  std::optional<T> takeFront(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace qmh::core
