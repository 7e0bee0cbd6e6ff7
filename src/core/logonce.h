// A failure that recurs on every attempt (a service out of reach) is logged when it
// begins, not at each attempt; its end is logged too, and the next failure again.
#pragma once

#include <mutex>
#include <string_view>

namespace qmh::core {

class LogOnce {
 public:
  // An attempt failed: logs `line` unless the previous report was a failure too.
  // True when it logged.
  bool Failed(std::string_view line);
  // An attempt worked: logs `line` when the previous report was a failure. True when
  // it logged.
  bool Worked(std::string_view line);

 private:
  std::mutex mu_;
  bool failing_ = false;
};

}  // namespace qmh::core
