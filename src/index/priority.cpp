#include "index/priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qmh::index {

namespace {

// From the kernel's ioprio interface; glibc has no wrapper.
constexpr int kIoprioWhoProcess = 1;  // "process" means one thread for these calls
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

void BackgroundPriority() {
  const pid_t tid = ::gettid();
  // With a thread id both calls act on that one thread only.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
  sched_param param{};
  param.sched_priority = 0;
  (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
}

}  // namespace qmh::index
