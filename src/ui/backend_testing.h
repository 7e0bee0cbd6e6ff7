// What the backend's tests share: the page's side of the events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "ui/backend.h"

namespace qmh::ui::testing {

// Events the backend sent to the page, waited for with a deadline.
class Page {
 public:
  Backend::Emitter emitter() {
    return [this](const std::string& name, const core::Json& data) {
      std::lock_guard lk(mu_);
      events_.push_back(name + " " + data.dump());
      times_.push_back(core::Clock::now());
      cv_.notify_all();
    };
  }
  // True once `n` events have arrived (within 10 s).
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<core::Clock::time_point> times() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<core::Clock::time_point> times_;
};

}  // namespace qmh::ui::testing
