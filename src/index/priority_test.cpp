/*
 * Checks BackgroundPriority on a new thread by reading that thread's nice value, I/O class and
 * scheduling policy after the call. It also checks that the test's own thread keeps the values it
 * had before.
 */
#include "index/priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qmh::index {
namespace {

struct Priority {
  int nice = 0;
  int ioClass = 0;
  int policy = 0;
};

Priority current() {
  const pid_t tid = ::gettid();
  Priority p;
  errno = 0;
  p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  const long io = ::syscall(SYS_ioprio_get, 1, tid);
  // The ioprio value holds the class above bit 13, so shifting by 13 leaves the class alone; a
  // failed call gives -1.
  p.ioClass = io < 0 ? -1 : static_cast<int>(io >> 13);
  sched_param param{};
  if (::pthread_getschedparam(::pthread_self(), &p.policy, &param) != 0) p.policy = -1;
  return p;
}

// The thread that lowers itself ends up idle on all three counts; its caller does not.
TEST(BackgroundPriority, LowersOnlyTheCallingThread) {
  const Priority before = current();
  Priority lowered;
  std::thread t([&] {
    BackgroundPriority();
    lowered = current();
  });
  // The thread must be joined before lowered, which it wrote, is read here.
  t.join();
  EXPECT_EQ(lowered.nice, 19);
  EXPECT_EQ(lowered.ioClass, 3);  // idle
  EXPECT_EQ(lowered.policy, SCHED_IDLE);
  const Priority after = current();
  EXPECT_EQ(after.nice, before.nice);
  EXPECT_EQ(after.ioClass, before.ioClass);
  EXPECT_EQ(after.policy, before.policy);
}

}  // namespace
}  // namespace qmh::index
