// Collecting changed paths until the changes pause: every new path restarts the quiet
// period, and the whole set is handed over once a quiet period passes without one.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/context.h"

namespace qmh::index {

using PathSet = std::set<std::string>;

// The bookkeeping without a thread or a clock of its own: times are given.
class PendingPaths {
 public:
  explicit PendingPaths(core::Clock::duration quiet) : quiet_(quiet) {}

  // Adds a path and restarts the quiet period at `now`.
  void Add(std::string rel, core::Clock::time_point now);
  // When the collected set falls due; nothing while none is collected.
  std::optional<core::Clock::time_point> Due() const;
  // Takes the collected set when it is due at `now`.
  std::optional<PathSet> TakeDue(core::Clock::time_point now);
  void Clear();

 private:
  core::Clock::duration quiet_;
  PathSet paths_;
  std::optional<core::Clock::time_point> due_;
};

// PendingPaths with a worker thread that hands each due set to `apply`. Paths added
// while `apply` runs collect for the next set.
class Debouncer {
 public:
  Debouncer(core::Clock::duration quiet, std::function<void(PathSet)> apply);
  ~Debouncer();  // Stop
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Add(std::string rel);
  // Ends the worker, after the apply under way if there is one, and drops the paths
  // still waiting. Later Adds are ignored.
  void Stop();

 private:
  void run();

  std::function<void(PathSet)> apply_;
  std::mutex mu_;
  std::condition_variable cv_;
  PendingPaths pending_;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace qmh::index
