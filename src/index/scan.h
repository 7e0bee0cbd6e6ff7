// Scanning a shared folder, or one directory of it, into the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "index/records.h"
#include "index/writer.h"

namespace qmh::index {

// Files written per transaction.
inline constexpr std::size_t kBatch = 500;

struct ScanConfig {
  ProgressFn progress;  // never empty
  // Pause after each written batch, so readers get the database and the owner the disk.
  core::Clock::duration throttle{};
  // How a pause is taken; empty: waiting for the stop signal up to the given time.
  std::function<void(const core::Context& stop, core::Clock::duration)> pause;
};

// Walks the directory `rel` of the shared folder at `root` ("" for a full scan, see
// Walk) and writes every file found through Writer::Upsert in batches of kBatch, all
// with one generation (the scan's start time); after each batch it reports progress
// (running, root, files so far) and pauses for the throttle. Then it deletes the rows
// of the folder, or of `rel` and below it, that the scan did not see. Returns how
// many files it found. On any error, the stop signal's included, nothing is deleted;
// the batches written so far stay.
core::Result<int64_t> Scan(Writer& w, const ScanConfig& cfg, const core::Context& stop, const std::string& folder,
                           const std::string& root, const std::string& rel);

}  // namespace qmh::index
