// Background priority for threads that must not slow the computer's owner down.
#pragma once

namespace qmh::index {

// Lowers the calling thread's priority for good: nice 19, the idle I/O class and the
// SCHED_IDLE policy, so the thread gets the processor and the disk only when nobody
// else wants them. Other threads of the process keep theirs. Failures are passed
// over: a thread that stays at normal priority still does its work.
void BackgroundPriority();

}  // namespace qmh::index
