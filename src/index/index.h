// The file index: one SQLite database with full-text tables holding every file of the
// shared folders. Readers (counts, search, listing) run on the caller's thread through
// the connection pool and take no lock; every write transaction and multi-row delete
// holds the writer lock, so writers never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "index/db.h"
#include "index/debounce.h"
#include "index/records.h"
#include "index/scan.h"
#include "index/watcher.h"
#include "index/writer.h"

namespace qmh::index {

// Connections the index keeps open at most.
inline constexpr int kMaxConns = 4;

// Folders that may wait for a full scan at once; further requests are dropped.
inline constexpr std::size_t kScanQueue = 64;

// The text of one document open on `fd` (a regular file, opened beneath its shared
// folder by the index, which keeps the descriptor); `stop` ends a long extraction early
// (with an empty text).
using TextExtractor = std::function<std::string(const core::Context& stop, int fd, std::string_view ext,
                                                int64_t size)>;

// Timings of the background work and a seam for tests; the defaults are the product's.
struct IndexOptions {
  // Quiet time after a change in a shared folder before it is applied.
  core::Clock::duration debounce = std::chrono::seconds(2);
  // Pause after each written batch of a scan; 0 for tools and benchmarks.
  core::Clock::duration throttle = std::chrono::milliseconds(15);
  // Wait after a failed watch of a folder before the next attempt.
  core::Clock::duration retry = std::chrono::seconds(30);
  // Scans run at background priority (see BackgroundPriority).
  bool background = true;
  // One watch period of a folder; empty: Watch.
  WatchFn watch;
  // Told of every set of changed paths once it has been applied (tests wait on it).
  std::function<void(const std::string& folderID, const PathSet& paths)> applied;
  // The text of one document (open descriptor, lower-case extension, size recorded in
  // the index), empty when it has none; never fails. Unset: no document texts are
  // extracted and no text thread runs.
  TextExtractor extract;
  // Pause after each document and the longest sleep of the text thread between batches.
  core::Clock::duration textPause = std::chrono::milliseconds(30);
  core::Clock::duration textIdle = std::chrono::seconds(60);
};

// Documents taken up per batch of the text thread.
inline constexpr int kTextBatch = 20;

// Wakes the document-text extractor: offered whenever the scan queue runs empty.
struct TextKick {};

class Index {
 public:
  // Opens or creates the database at `path`, brings its schema and stored categories
  // up to date and drops rows of the program's own hidden files. A missing callback
  // means progress goes nowhere; it is called from the index's threads and from
  // callers of Refresh. Starts the scan thread; nothing is scanned until Sync names
  // the folders.
  static core::Result<std::unique_ptr<Index>> Open(const std::string& path, ProgressFn onProgress = {},
                                                   IndexOptions options = {});
  ~Index();  // closes when Close was not called
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Stops the background threads, folds the write-ahead log into the database file
  // and closes it. Later calls do nothing.
  core::Error Close();

  // The shared folders from now on: rows of folders no longer among them are deleted
  // at once and their watchers stopped; a folder whose path changed gets a new
  // watcher (its rows stay until its scan replaces them); every folder is queued for
  // a full scan unless it is waiting already.
  void Sync(const std::vector<Folder>& folders);

  // Applies changes a phone made (paths relative to the folder; a backslash counts as a
  // separator; empty paths and paths naming a parent are ignored) on the caller's
  // thread, returning once the index reflects them. Nothing for a folder not synced.
  void Refresh(const std::string& folderID, const std::vector<std::string>& rels);

  // One full scan of `folder` on the caller's thread, watcher or not; the files found.
  // For tools and benchmarks; the index's own scans come from Sync.
  core::Result<int64_t> ScanNow(const Folder& folder);

  // The text extractor's wake-up: one token at most, offered (never waited for) each
  // time the scan queue has run empty after a scan.
  core::BoundedQueue<TextKick>& TextKicks() { return textKick_; }

  // Extracts and stores the texts of up to `n` documents that lack a current one, on
  // the caller's thread; the number taken up (0 when none waits or the index stops).
  // Each file is opened beneath its shared folder with no link anywhere on the way
  // (filesrv::OpenFileBeneath); one that cannot be reached so gets an empty text.
  // The text thread runs it; tools and tests may too.
  int TextBatch(int n);

  core::Result<std::vector<CatCount>> Counts();
  core::Result<std::map<std::string, int64_t>> FolderCounts();

  // Files whose path words, then document words, begin with the query's words; at
  // most `limit` (1..500, else 100). Never fails: empty when nothing matches.
  std::vector<File> Search(std::string_view query, int64_t limit);
  // The same, stopped when `ctx` ends; fails with kQueryTooLong or ctx's error.
  core::Result<std::vector<File>> Search(const core::Context& ctx, std::string_view query, int64_t limit);

  // A page of files newest first. `cats`: comma-separated category keys, empty for
  // all; `folder`: a folder ID, empty for all; `limit` 1..500, else 100; a negative
  // offset counts as 0.
  core::Result<std::vector<File>> List(std::string_view cats, std::string_view folder, int64_t offset,
                                       int64_t limit);

  // The database, for the index's own units and tests.
  Db& db() { return *db_; }

 private:
  Index(std::unique_ptr<Db> db, ProgressFn onProgress, std::pair<core::Context, std::function<void()>> stop,
        IndexOptions options);

  // A running folder watcher.
  struct Watcher {
    Folder folder;
    core::Context stop;  // derived from the index's; also ends scans of the folder
    std::function<void()> cancel;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
    // Set as the folder's first watch period queues its scan: until then a Sync need
    // not queue one, since the watcher will.
    std::shared_ptr<std::atomic<bool>> scanQueued;
  };

  void queueScan(const Folder& folder);
  void scanLoop();
  void textLoop();
  void watchLoop(core::Context stop, Folder folder, std::shared_ptr<std::atomic<bool>> scanQueued);
  // ApplyChanges, then the end of progress when a subtree scan ran and no scan waits.
  void applyChanges(const core::Context& stop, const Folder& folder, const PathSet& paths);
  ScanConfig scanConfig() const;
  // Joins stopped watchers whose threads have ended. Needs mu_.
  void reapLocked();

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

  IndexOptions opts_;
  Writer writer_;
  // Guards watchers_, retired_, queued_, closing_ and synced_; never held while wmu_ is taken
  // or the database is used.
  std::mutex mu_;
  std::map<std::string, Watcher> watchers_;  // by folder ID
  std::vector<Watcher> retired_;             // stopped, not yet joined
  std::set<std::string> queued_;             // folder IDs waiting in scans_
  bool closing_ = false;
  // Set by the first Sync: before it no folder's path is known, and a document would
  // be recorded with an empty text although it has one.
  bool synced_ = false;
  core::BoundedQueue<Folder> scans_{kScanQueue};
  core::BoundedQueue<TextKick> textKick_{1};
};

}  // namespace qmh::index
