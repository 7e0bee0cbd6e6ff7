// The file index: one SQLite database with full-text tables holding every file of the
// shared folders. Readers (counts, search, listing) run on the caller's thread through
// the connection pool and take no lock; every write transaction and multi-row delete
// holds the writer lock, so writers never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "index/db.h"
#include "index/records.h"

namespace qmh::index {

// Connections the index keeps open at most.
inline constexpr int kMaxConns = 4;

class Index {
 public:
  // Opens or creates the database at `path`, brings its schema and stored categories
  // up to date and drops rows of the program's own hidden files. A missing callback
  // means progress goes nowhere.
  static core::Result<std::unique_ptr<Index>> Open(const std::string& path, ProgressFn onProgress = {});
  ~Index();  // closes when Close was not called
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Stops the background threads, folds the write-ahead log into the database file
  // and closes it. Later calls do nothing.
  core::Error Close();

  core::Result<std::vector<CatCount>> Counts();
  core::Result<std::map<std::string, int64_t>> FolderCounts();

  // Files whose path words, then document words, begin with the query's words; at
  // most `limit` (1..500, else 100). Never fails: empty when nothing matches.
  std::vector<File> Search(std::string_view query, int64_t limit);

  // A page of files newest first. `cats`: comma-separated category keys, empty for
  // all; `folder`: a folder ID, empty for all; `limit` 1..500, else 100; a negative
  // offset counts as 0.
  core::Result<std::vector<File>> List(std::string_view cats, std::string_view folder, int64_t offset,
                                       int64_t limit);

  // The database, for the index's own units and tests.
  Db& db() { return *db_; }

 private:
  Index(std::unique_ptr<Db> db, ProgressFn onProgress, std::pair<core::Context, std::function<void()>> stop);

  std::unique_ptr<Db> db_;
  // Held around every write transaction and multi-row delete; taken before the
  // connection is acquired, never while holding one.
  std::mutex wmu_;
  ProgressFn onProgress_;
  // Fired by Close; every background thread ends with it.
  core::Context ctx_;
  std::function<void()> cancel_;
  // Background threads, joined by Close.
  std::vector<std::thread> threads_;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace qmh::index
