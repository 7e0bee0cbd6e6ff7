// Counting events per key inside a sliding window: mail codes per address. Not
// thread-safe; its owner's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "clock.h"

namespace qmh::clouddev {

class WindowLimiter {
 public:
  WindowLimiter(std::size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

  // Records an event at `now` when fewer than `limit` happened in the window before
  // it (nullopt); otherwise records nothing and gives the wait until one is allowed.
  std::optional<std::chrono::seconds> Take(const std::string& key, SysTime now);

 private:
  std::size_t limit_;
  std::chrono::seconds window_;
  std::map<std::string, std::deque<SysTime>> events_;
};

}  // namespace qmh::clouddev
