/*
 * Runs keyed jobs in turns: Submit queues a job under its key and lists the key once in ready_,
 * staff wakes or starts threads until every listed entry has one on its way, and work takes the
 * front key, runs one of its jobs with mu_ released, then relists the key at the back while it has
 * startable jobs. All counters, keys_ and ready_ are guarded by mu_. ready_ may hold keys that
 * were dropped or emptied; work skips them.
 */
#include "agent/reqpool.h"

namespace qmh::agent {

// Both limits are clamped to at least 1, so RequestPool(0, 0) still runs one job at a time.
RequestPool::RequestPool(int workers, int perKey) : max_(workers < 1 ? 1 : workers), perKey_(perKey < 1 ? 1 : perKey) {}

void RequestPool::listIfRunnable(uint64_t id, Key& k) {
  // listed keeps a key in ready_ at most once, so a key with six queued jobs still takes one turn
  // per round.
  if (!k.listed && !k.jobs.empty() && k.running < perKey_) {
    k.listed = true;
    ready_.push_back(id);
  }
}

void RequestPool::Submit(uint64_t key, std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  Key& k = keys_[key];
  k.jobs.push_back(std::move(job));
  listIfRunnable(key, k);
  staff();
}

void RequestPool::staff() {
  if (stopping_) return;
  // wakes_ + starting_ counts threads already on their way; e.g. three ready entries, one woken
  // and none starting means two more are sent.
  while (ready_.size() > static_cast<std::size_t>(wakes_ + starting_)) {
    if (idle_ > 0) {
      --idle_;
      ++wakes_;
      cv_.notify_one();
    } else if (static_cast<int>(threads_.size()) < max_) {
      ++starting_;
      threads_.emplace_back([this] { work(); });
    } else {
      return;  // a thread finishing its job takes the rest
    }
  }
}

void RequestPool::Drop(uint64_t key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  it->second.jobs.clear();
  // A key with running jobs is kept, since work decrements its running count after the job.
  if (it->second.running == 0) keys_.erase(it);
}

void RequestPool::work() {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    while (!stopping_ && ready_.empty()) {
      ++idle_;
      // The predicate waits for a wake rather than any notify, so a spurious return cannot take a
      // turn meant for another sleeper.
      cv_.wait(lk, [&] { return stopping_ || wakes_ > 0; });
      if (stopping_) return;
      --wakes_;
    }
    if (stopping_) return;
    const uint64_t id = ready_.front();
    ready_.pop_front();
    auto it = keys_.find(id);
    if (it == keys_.end()) continue;
    Key& k = it->second;
    k.listed = false;
    // A stale entry: the key was dropped, or is already at perKey_ running jobs.
    if (k.jobs.empty() || k.running >= perKey_) continue;
    auto job = std::move(k.jobs.front());
    k.jobs.pop_front();
    ++k.running;
    listIfRunnable(id, k);  // its next job waits for the other keys' turn
    staff();  // this thread is busy from now on: the list needs others
    lk.unlock();
    job();
    job = nullptr;  // what it holds goes before the key can be reused
    lk.lock();
    it = keys_.find(id);
    if (it == keys_.end()) continue;
    --it->second.running;
    if (it->second.running == 0 && it->second.jobs.empty()) {
      keys_.erase(it);
    } else {
      listIfRunnable(id, it->second);
    }
  }
}

void RequestPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Running jobs are not interrupted; only queued ones are discarded.
    for (auto& [id, k] : keys_) k.jobs.clear();
    ready_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined outside mu_, since a finishing job's thread must lock mu_ to see stopping_.
  for (auto& t : threads) t.join();
}

int RequestPool::threads() {
  std::lock_guard lk(mu_);
  return static_cast<int>(threads_.size());
}

int RequestPool::idle() {
  std::lock_guard lk(mu_);
  return idle_;
}

}  // namespace qmh::agent
