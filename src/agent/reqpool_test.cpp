#include "agent/reqpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <mutex>
#include <vector>

namespace qmh::agent {
namespace {

using namespace std::chrono_literals;

// Counts what the jobs do and holds them until released; every wait has a deadline.
class Board {
 public:
  // A job of `key` that records its start and waits for Release.
  std::function<void()> Blocking(int key) {
    return [this, key] {
      std::unique_lock lk(mu_);
      ++running_[key];
      ++total_;
      peak_ = std::max(peak_, total_);
      peakPerKey_[key] = std::max(peakPerKey_[key], running_[key]);
      started_.push_back(key);
      cv_.notify_all();
      cv_.wait_for(lk, 10s, [&] { return released_; });
      --running_[key];
      --total_;
      ++finished_;
      cv_.notify_all();
    };
  }
  std::function<void()> Quick(int key) {
    return [this, key] {
      std::lock_guard lk(mu_);
      started_.push_back(key);
      ++finished_;
      cv_.notify_all();
    };
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return finished_ >= n; });
  }
  bool WaitStartedKey(int key) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return std::find(started_.begin(), started_.end(), key) != started_.end(); });
  }
  std::vector<int> started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }
  int peakOf(int key) {
    std::lock_guard lk(mu_);
    return peakPerKey_[key];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> running_, peakPerKey_;
  int total_ = 0, peak_ = 0, finished_ = 0;
  std::vector<int> started_;
  bool released_ = false;
};

TEST(RequestPool, ThreadsAndPerKeyRunsAreBounded) {
  struct Case {
    int workers, perKey, keys, jobsPerKey;
    int wantPeak;
  };
  const Case cases[] = {
      {4, 2, 1, 10, 2},    // one busy key gets only its share
      {4, 2, 10, 3, 4},    // many keys: every worker busy, no more
      {3, 5, 2, 10, 3},    // per-key share above the pool: the pool bounds
  };
  for (const auto& tc : cases) {
    Board b;
    RequestPool pool(tc.workers, tc.perKey);
    for (int k = 0; k < tc.keys; ++k) {
      for (int j = 0; j < tc.jobsPerKey; ++j) pool.Submit(static_cast<uint64_t>(k), b.Blocking(k));
    }
    ASSERT_TRUE(b.WaitStarted(static_cast<std::size_t>(tc.wantPeak))) << tc.workers << "/" << tc.perKey;
    EXPECT_LE(pool.threads(), tc.workers);
    b.Release();
    ASSERT_TRUE(b.WaitFinished(tc.keys * tc.jobsPerKey));
    EXPECT_EQ(b.peak(), tc.wantPeak) << tc.workers << "/" << tc.perKey << "/" << tc.keys;
    for (int k = 0; k < tc.keys; ++k) EXPECT_LE(b.peakOf(k), tc.perKey);
  }
}

TEST(RequestPool, BusyKeyDoesNotStarveAnother) {
  Board b;
  RequestPool pool(4, 2);
  for (int j = 0; j < 20; ++j) pool.Submit(1, b.Blocking(1));
  ASSERT_TRUE(b.WaitStarted(2));
  pool.Submit(2, b.Quick(2));
  EXPECT_TRUE(b.WaitStartedKey(2));  // while key 1's jobs still wait
  b.Release();
  EXPECT_TRUE(b.WaitFinished(21));
}

TEST(RequestPool, KeysTakeTurns) {
  Board b;
  RequestPool pool(1, 1);
  pool.Submit(9, b.Blocking(9));  // holds the only thread while the others queue
  ASSERT_TRUE(b.WaitStarted(1));
  for (int j = 0; j < 3; ++j) {
    pool.Submit(1, b.Quick(1));
    pool.Submit(1, b.Quick(1));
  }
  pool.Submit(2, b.Quick(2));
  b.Release();
  ASSERT_TRUE(b.WaitFinished(8));
  const std::vector<int> got = b.started();
  // Key 2 comes right after key 1's first job, not behind all six.
  EXPECT_EQ(got, (std::vector<int>{9, 1, 2, 1, 1, 1, 1, 1}));
}

TEST(RequestPool, JobsOfOneKeyStartInOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::condition_variable cv;
  {
    RequestPool pool(4, 1);
    for (int i = 0; i < 50; ++i) {
      pool.Submit(7, [&, i] {
        std::lock_guard lk(mu);
        order.push_back(i);
        cv.notify_all();
      });
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == 50; }));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// A client writes a request that blocks and then another on one connection, while the
// pool's only thread sleeps: the second must get a thread of its own, however the woken
// thread and the submitter interleave. Many rounds make the close interleavings likely.
TEST(RequestPool, QueuedJobIsNotLeftBehindABlockedOne) {
  struct Case {
    int perKey;
    int blocking;  // jobs of the key that block before the one that must run
  };
  const Case cases[] = {{4, 1}, {4, 2}, {2, 1}};
  for (const auto& tc : cases) {
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(testing::Message() << tc.perKey << "/" << tc.blocking << " round " << round);
      Board b;
      RequestPool pool(16, tc.perKey);
      pool.Submit(1, b.Quick(0));
      ASSERT_TRUE(b.WaitFinished(1));
      // Its thread goes back to sleep: the case where the old count went wrong.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (pool.idle() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_EQ(pool.idle(), 1);
      for (int j = 0; j < tc.blocking; ++j) pool.Submit(2, b.Blocking(1));
      pool.Submit(2, b.Quick(2));
      const bool ran = b.WaitStartedKey(2);
      b.Release();
      ASSERT_TRUE(ran) << "the last job waited for the blocked ones";
      ASSERT_TRUE(b.WaitFinished(2 + tc.blocking));
    }
  }
}

TEST(RequestPool, DropAndStopForgetWhatHasNotStarted) {
  Board b;
  RequestPool pool(1, 1);
  pool.Submit(1, b.Blocking(1));
  ASSERT_TRUE(b.WaitStarted(1));
  pool.Submit(1, b.Quick(1));
  pool.Submit(2, b.Quick(2));
  pool.Submit(3, b.Quick(3));
  pool.Drop(2);
  b.Release();
  ASSERT_TRUE(b.WaitFinished(3));
  EXPECT_EQ(b.started(), (std::vector<int>{1, 3, 1}));  // key 1 waits its turn behind key 3

  Board b2;
  RequestPool pool2(1, 1);
  pool2.Submit(1, b2.Blocking(1));
  ASSERT_TRUE(b2.WaitStarted(1));
  pool2.Submit(1, b2.Quick(1));
  std::thread stopper([&] { pool2.Stop(); });  // waits for the running job, drops the queued one
  // Stop has begun once the pool no longer lists its threads.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool2.threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  b2.Release();
  stopper.join();
  EXPECT_TRUE(b2.WaitFinished(1));
  EXPECT_EQ(b2.started(), (std::vector<int>{1}));
  pool2.Submit(1, b2.Quick(1));  // ignored once stopped
  EXPECT_EQ(pool2.threads(), 0);
}

}  // namespace
}  // namespace qmh::agent
