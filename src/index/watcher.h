// Following one shared folder: watch periods one after another, changes collected
// until they pause and then applied, lost events and failed watches answered with a
// full scan.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "index/debounce.h"
#include "index/watch.h"

namespace qmh::index {

// One watch period over a folder's tree, as Watch: returns only with an error or
// when the stop signal fires.
using WatchFn = std::function<core::Error(const core::Context& stop, const std::string& folder,
                                          const ChangeFn& onChange, const OverflowFn& onOverflow)>;

struct WatchConfig {
  core::Clock::duration debounce{};  // quiet time before collected changes are applied
  core::Clock::duration retry{};     // wait after a failed watch period
  WatchFn watch;                     // empty: Watch
};

// Runs until `stop` fires. Changed paths collect until `debounce` passes without a new
// one, then go to `apply` as one set (on a thread of its own; the next set collects
// meanwhile); lost events call `queueScan`. When a watch period fails the error is
// logged ("spis: nasłuch …"), and after `retry` (or the stop signal) a full scan is
// queued, so that changes missed meanwhile are caught, and watching starts again.
// Returns after the apply under way has ended; paths still waiting are dropped.
void WatchLoop(const core::Context& stop, const std::string& folder, const WatchConfig& cfg,
               std::function<void(PathSet)> apply, const std::function<void()>& queueScan);

}  // namespace qmh::index
