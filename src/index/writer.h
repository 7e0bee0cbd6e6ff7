// The index's writes of file rows. Each call holds the writer lock for exactly one
// transaction or one statement, so scans, change handling and folder removal never
// write at the same time; the lock is taken before a connection, never while holding one.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "index/db.h"
#include "index/walk.h"

namespace qmh::index {

// A scan's generation, and the stamp of a single changed file: the current time in
// nanoseconds since 1970-01-01 UTC.
int64_t NowNanos();

// The extension as stored: lower-cased, without the dot, empty when the name has none.
std::string ExtOf(std::string_view name);

class Writer {
 public:
  Writer(Db& db, std::mutex& wmu) : db_(db), wmu_(wmu) {}

  // Writes a batch in one transaction. A file whose size and time are as stored only
  // gets `gen` in `seen`, keeping its row (and its id, and its extracted text); new and
  // changed files are written whole. Any error rolls the batch back. Once `stop` has
  // fired nothing is written: whoever stopped the writer (a folder taken out of the
  // index) may have deleted the rows and must not see them come back.
  core::Error Upsert(const core::Context& stop, const std::string& folder, std::span<const Found> batch,
                     int64_t gen);

  // After a scan: deletes the folder's rows not stamped with `gen`; all of the folder
  // for rel "", else rel's own row and every row below it. Nothing once `stop` fired.
  core::Error DeleteUnseen(const core::Context& stop, const std::string& folder, const std::string& rel, int64_t gen);

  // A path that vanished: its own row and every row below it.
  core::Error DeletePath(const std::string& folder, const std::string& rel);

  // A path that is a file now cannot have anything below it: rows left from a
  // directory of that name are deleted.
  core::Error DeleteBelow(const std::string& folder, const std::string& rel);

  // Deletes the rows of every folder that is not in `keep` (and of the folders in
  // `gone`), each folder in one statement. Failures are logged, the others go on.
  void DeleteFoldersExcept(const std::set<std::string>& keep, const std::vector<std::string>& gone);

  Db& db() { return db_; }

 private:
  Db& db_;
  std::mutex& wmu_;
};

}  // namespace qmh::index
