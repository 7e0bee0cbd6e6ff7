// Runs the requests of the local socket's clients on a bounded set of threads. Clients
// are taken in turn and each may hold only a few threads, so one client whose requests
// wait on the cloud cannot starve the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qmh::agent {

class RequestPool {
 public:
  // Up to `workers` threads, started as work arrives; at most `perKey` jobs of one key
  // run at a time.
  RequestPool(int workers, int perKey);
  ~RequestPool() { Stop(); }
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues `job` under `key`; jobs of one key start in the order given. Ignored once
  // stopped.
  void Submit(uint64_t key, std::function<void()> job);
  // Forgets the jobs of `key` that have not started.
  void Drop(uint64_t key);
  // Forgets what has not started and waits for what runs. Not from inside a job.
  void Stop();
  // Threads started so far.
  int threads();
  // Threads asleep with nothing to do.
  int idle();

 private:
  struct Key {
    std::deque<std::function<void()>> jobs;
    int running = 0;
    bool listed = false;  // in ready_
  };
  void work();
  // Puts `key` at the back of the turn list if it has a job it may start.
  void listIfRunnable(uint64_t id, Key& k);
  // Sends a thread, woken or new, to each entry of the turn list nobody is on the way
  // to yet, while threads remain.
  void staff();

  const int max_;
  const int perKey_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Key> keys_;
  std::deque<uint64_t> ready_;  // keys in turn; entries may be stale
  std::vector<std::thread> threads_;
  // A thread woken for the turn list holds a wake until it takes it; one that sleeps
  // without a wake is idle. Counting wakes, rather than sleepers, keeps a sleeper that
  // was woken but has not yet run from being counted twice.
  int idle_ = 0;
  int wakes_ = 0;
  int starting_ = 0;  // threads started that have not yet looked at the turn list
  bool stopping_ = false;
};

}  // namespace qmh::agent
