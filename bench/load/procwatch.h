// The agent's footprint as the kernel reports it in /proc/PID/status: its peak resident
// memory (VmHWM, the kernel's own high-water mark) and its thread count, which only
// sampling can follow.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace qmh::load {

struct ProcStatus {
  int64_t hwmKiB = 0;  // VmHWM
  int64_t rssKiB = 0;  // VmRSS
  int threads = 0;
};

// The fields of a status file's text; an error when one of them is missing.
core::Result<ProcStatus> ParseStatus(std::string_view text);
core::Result<ProcStatus> ReadStatus(pid_t pid);

// Reads the status of `pid` every `every` on a thread of its own and keeps the largest
// thread count, until destroyed or stopped.
class ThreadPeak {
 public:
  ThreadPeak(pid_t pid, std::chrono::milliseconds every);
  ~ThreadPeak() { Stop(); }
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;

  void Stop();
  int peak() const { return peak_.load(); }
  int samples() const { return samples_.load(); }

 private:
  std::atomic<int> peak_{0};
  std::atomic<int> samples_{0};
  std::jthread thread_;
};

}  // namespace qmh::load
