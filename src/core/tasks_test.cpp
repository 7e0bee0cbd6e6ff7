#include "core/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmh::core {
namespace {

using namespace std::chrono_literals;

// Told when Wait() has returned; a capture's destructor looks for that.
struct Returned {
  std::mutex mu;
  std::condition_variable cv;
  bool waited = false;
  bool seenByCapture = false;
  bool captureGone = false;
};

// A capture whose destructor would notice a Wait() that returned before it ran. It waits
// for that return with a deadline, as an owner's field being torn down would be touched.
struct Capture {
  Returned* r;
  explicit Capture(Returned* to) : r(to) {}
  Capture(Capture&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  Capture(const Capture&) = delete;
  ~Capture() {
    if (r == nullptr) return;
    std::unique_lock lk(r->mu);
    r->seenByCapture = r->cv.wait_for(lk, 300ms, [&] { return r->waited; });
    r->captureGone = true;
    r->cv.notify_all();
  }
};

TEST(TaskGroup, WaitReturnsOnlyOnceTheTasksCapturesAreGone) {
  Returned r;
  {
    TaskGroup g;
    g.Go([c = Capture(&r)] { (void)c; });
    g.Wait();
    {
      std::lock_guard lk(r.mu);
      r.waited = true;
    }
    r.cv.notify_all();
  }
  std::unique_lock lk(r.mu);
  ASSERT_TRUE(r.cv.wait_for(lk, 10s, [&] { return r.captureGone; }));
  EXPECT_FALSE(r.seenByCapture);
}

}  // namespace
}  // namespace qmh::core
