/*
 * Writes a directory walk into the index in batches that all carry one generation, then deletes
 * the rows that were not restamped. The Walk callback fills the batch; flush writes it, reports
 * progress and pauses.
 */
#include "index/scan.h"

#include <vector>

namespace qmh::index {

using core::Error;

core::Result<int64_t> Scan(Writer& w, const ScanConfig& cfg, const core::Context& stop, const std::string& folder,
                           const std::string& root, const std::string& rel) {
  // Every row written in this scan gets this start time in nanoseconds, so DeleteUnseen can tell
  // older rows apart.
  const int64_t gen = NowNanos();
  std::vector<Found> batch;
  batch.reserve(kBatch);
  int64_t scanned = 0;
  auto flush = [&]() -> Error {
    Error err = w.Upsert(stop, folder, batch, gen);
    // The batch is cleared even on error.
    batch.clear();
    if (err) return err;
    cfg.progress(true, root, scanned);
    if (cfg.throttle > core::Clock::duration::zero()) {
      if (cfg.pause) {
        cfg.pause(stop, cfg.throttle);
      } else {
        (void)stop.WaitFor(cfg.throttle);
      }
    }
    return {};
  };
  Error err = Walk(stop, root, rel, [&](Found&& f) -> Error {
    batch.push_back(std::move(f));
    ++scanned;
    return batch.size() == kBatch ? flush() : Error();
  });
  if (!err && !batch.empty()) err = flush();
  if (!err) err = w.DeleteUnseen(stop, folder, rel, gen);
  if (err) return err;
  return scanned;
}

}  // namespace qmh::index
