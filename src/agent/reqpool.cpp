#include "agent/reqpool.h"

namespace qmh::agent {

RequestPool::RequestPool(int workers, int perKey) : max_(workers < 1 ? 1 : workers), perKey_(perKey < 1 ? 1 : perKey) {}

void RequestPool::listIfRunnable(uint64_t id, Key& k) {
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
  // A thread more only when the sleeping ones cannot cover the keys waiting in turn.
  if (ready_.size() > static_cast<std::size_t>(waiting_) && static_cast<int>(threads_.size()) < max_) {
    threads_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
}

void RequestPool::Drop(uint64_t key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  it->second.jobs.clear();
  if (it->second.running == 0) keys_.erase(it);
}

void RequestPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    cv_.wait(lk, [&] { return stopping_ || !ready_.empty(); });
    --waiting_;
    if (stopping_) return;
    const uint64_t id = ready_.front();
    ready_.pop_front();
    auto it = keys_.find(id);
    if (it == keys_.end()) continue;
    Key& k = it->second;
    k.listed = false;
    if (k.jobs.empty() || k.running >= perKey_) continue;
    auto job = std::move(k.jobs.front());
    k.jobs.pop_front();
    ++k.running;
    listIfRunnable(id, k);  // its next job waits for the other keys' turn
    if (!ready_.empty()) cv_.notify_one();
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
    for (auto& [id, k] : keys_) k.jobs.clear();
    ready_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

int RequestPool::threads() {
  std::lock_guard lk(mu_);
  return static_cast<int>(threads_.size());
}

}  // namespace qmh::agent
