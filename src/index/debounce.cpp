/*
 * Collects changed paths under a mutex; a worker thread hands the set to apply once the quiet
 * period after the latest Add has passed. Add wakes the worker only when nothing was pending. The
 * worker sleeps until the due time and rechecks it, since Add may have moved it later. It calls
 * apply without holding the lock.
 */
#include "index/debounce.h"

namespace qmh::index {

// Each Add moves the due time to now + quiet: with quiet 100 ms, Adds at 0 and 60 ms make the set
// due at 160 ms.
void PendingPaths::Add(std::string rel, core::Clock::time_point now) {
  paths_.insert(std::move(rel));
  due_ = now + quiet_;
}

std::optional<core::Clock::time_point> PendingPaths::Due() const { return due_; }

// Hands over the whole set and empties it, so later paths start a new set with a new due time.
std::optional<PathSet> PendingPaths::TakeDue(core::Clock::time_point now) {
  if (!due_ || now < *due_) return std::nullopt;
  due_.reset();
  return std::exchange(paths_, {});
}

void PendingPaths::Clear() {
  paths_.clear();
  due_.reset();
}

Debouncer::Debouncer(core::Clock::duration quiet, std::function<void(PathSet)> apply)
    : apply_(std::move(apply)), pending_(quiet) {
  worker_ = std::thread([this] { run(); });
}

Debouncer::~Debouncer() { Stop(); }

void Debouncer::Add(std::string rel) {
  bool wasIdle = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    wasIdle = !pending_.Due().has_value();
    pending_.Add(std::move(rel), core::Clock::now());
  }
  // A later due time needs no wake-up: the worker finds it when the earlier one passes.
  if (wasIdle) cv_.notify_one();
}

void Debouncer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    pending_.Clear();
  }
  cv_.notify_one();
  // Called from within apply, the worker ends by itself once apply returns.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// apply runs unlocked so Add and Stop can proceed meanwhile. After wait_until the loop rereads
// Due, which handles a due time moved later and spurious wake-ups alike.
void Debouncer::run() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    const auto due = pending_.Due();
    if (!due) {
      cv_.wait(lk);
      continue;
    }
    if (auto paths = pending_.TakeDue(core::Clock::now())) {
      lk.unlock();
      apply_(std::move(*paths));
      lk.lock();
      continue;
    }
    cv_.wait_until(lk, *due);
  }
}

}  // namespace qmh::index
