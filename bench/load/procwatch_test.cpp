#include "procwatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qmh::load {
namespace {

TEST(ParseStatus, Fields) {
  const struct {
    const char* text;
    bool ok;
    ProcStatus want;
  } cases[] = {
      {"Name:\tqmh-agent\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\nThreads:\t17\n", true, {20480, 10240, 17}},
      // Another field whose name starts the same is not the one asked for.
      {"VmHWMx:\t1 kB\nVmHWM:\t2 kB\nVmRSS:\t3 kB\nThreads:\t4", true, {2, 3, 4}},
      {"VmHWM:\t2 kB\nVmRSS:\t3 kB\n", false, {}},
      {"VmHWM:\t kB\nVmRSS:\t3 kB\nThreads:\t4\n", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto s = ParseStatus(c.text);
    ASSERT_EQ(s.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s->hwmKiB, c.want.hwmKiB) << c.text;
    EXPECT_EQ(s->rssKiB, c.want.rssKiB) << c.text;
    EXPECT_EQ(s->threads, c.want.threads) << c.text;
  }
}

TEST(ThreadPeak, SeesAThreadThatCameAndWent) {
  ThreadPeak peak(::getpid(), std::chrono::milliseconds(5));
  const int before = ReadStatus(::getpid())->threads;  // the sampler's thread included
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread extra([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  // Two samples after the extra thread began are enough; bounded by a deadline.
  const int from = peak.samples();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (peak.samples() < from + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  extra.join();
  peak.Stop();
  EXPECT_GE(peak.peak(), before + 1);
}

}  // namespace
}  // namespace qmh::load
