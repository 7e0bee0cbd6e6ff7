/*
 * Runs watch periods one after another until stopped, passing changes through the debouncer, and
 * answers a failed period with a logged wait and a queued full scan.
 */
#include "index/watcher.h"

#include "core/log.h"

namespace qmh::index {

void WatchLoop(const core::Context& stop, const std::string& folder, const WatchConfig& cfg,
               std::function<void(PathSet)> apply, const std::function<void()>& queueScan) {
  Debouncer pending(cfg.debounce, std::move(apply));
  const ChangeFn onChange = [&pending](const std::string& rel) { pending.Add(rel); };
  const OverflowFn onOverflow = [&queueScan] { queueScan(); };
  for (;;) {
    const core::Error err = cfg.watch ? cfg.watch(stop, folder, onChange, onOverflow)
                                      : Watch(stop, folder, onChange, onOverflow);
    // A period ended by the stop signal is not logged and not followed by a scan.
    if (stop.done()) break;
    core::Logf("spis: nasłuch {}: {} – ponowię za 30 s", folder, err);
    if (stop.WaitFor(cfg.retry)) break;
    queueScan();
  }
  pending.Stop();
}

}  // namespace qmh::index
