/*
 * Implements the Index life cycle and document-text extraction. Open applies the schema on one
 * pooled connection, updates categories and purges trash under the writer lock, then starts the
 * scan thread and, when an extractor is set, the text thread. Close cancels the shared context,
 * moves every watcher out, joins the background threads and then the watcher threads, checkpoints
 * the log and closes the database. TextBatch looks each job's folder root up under mu_, opens the
 * file beneath it, folds the extracted text and stores it; the read methods go straight to the
 * query units.
 */
#include "index/index.h"

#include "filesrv/beneath.h"
#include "index/list.h"
#include "index/schema.h"
#include "index/search.h"
#include "index/store.h"
#include "index/fold.h"
#include "index/texts.h"

namespace qmh::index {

using core::Error;
using core::Result;

namespace {

// The one road by which the file server reads too: beneath the folder's descriptor.
Result<platform::Fd> openDocument(const std::string& root, const std::string& rel) {
  // An empty root means the job's folder had no watcher, so the document gets an empty text.
  if (root.empty()) return Error::New("folder not shared");
  auto dir = filesrv::OpenFolder(root);
  if (!dir.ok()) return dir.error();
  return filesrv::OpenFileBeneath(dir->get(), rel);
}

}  // namespace

Index::Index(std::unique_ptr<Db> db, ProgressFn onProgress, std::pair<core::Context, std::function<void()>> stop,
             IndexOptions options)
    : db_(std::move(db)),
      onProgress_(std::move(onProgress)),
      ctx_(std::move(stop.first)),
      cancel_(std::move(stop.second)),
      opts_(std::move(options)),
      writer_(*db_, wmu_) {
  // A no-op callback lets the rest of the index call onProgress_ without checking it.
  if (!onProgress_) onProgress_ = [](bool, const std::string&, int64_t) {};
}

// Any error of Close is discarded here.
Index::~Index() { (void)Close(); }

Result<std::unique_ptr<Index>> Index::Open(const std::string& path, ProgressFn onProgress, IndexOptions options) {
  auto db = Db::Open(path, kMaxConns);
  if (!db.ok()) return db.error();
  Error err;
  {
    // Scoped so the connection is released before the database is closed on failure.
    auto conn = (*db)->Acquire();
    err = conn.ok() ? conn->Exec(kSchema) : conn.error();
  }
  if (err) {
    (void)(*db)->Close();
    return err;
  }
  // Constructed with new because the constructor is private.
  std::unique_ptr<Index> idx(new Index(std::move(db).value(), std::move(onProgress),
                                       core::Context::WithCancel(core::Context::Background()), std::move(options)));
  {
    // recategorize and purgeTrash write, so they take the writer lock like every writer, although
    // no thread runs yet.
    std::lock_guard lk(idx->wmu_);
    recategorize(*idx->db_);
    purgeTrash(*idx->db_);
  }
  // The threads hold a raw pointer; Close joins them before the Index can be destroyed.
  idx->threads_.emplace_back([p = idx.get()] { p->scanLoop(); });
  if (idx->opts_.extract) idx->threads_.emplace_back([p = idx.get()] { p->textLoop(); });
  return idx;
}

Error Index::Close() {
  // closeMu_ makes concurrent Close calls run one at a time; every call after the first returns at
  // once.
  std::lock_guard closing(closeMu_);
  if (closed_) return {};
  closed_ = true;
  // Cancelled first, so loops waiting on ctx_ wake before they are joined.
  cancel_();
  std::vector<Watcher> stopped;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    // Watchers are only moved out under mu_; their threads are joined later, after mu_ is
    // released.
    for (auto& entry : watchers_) {
      entry.second.cancel();
      stopped.push_back(std::move(entry.second));
    }
    watchers_.clear();
    for (auto& w : retired_) stopped.push_back(std::move(w));
    retired_.clear();
  }
  // Scan and text threads are joined before the watcher threads.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  for (auto& w : stopped) {
    if (w.thread.joinable()) w.thread.join();
  }
  // Taken so no writer runs during the checkpoint; TRUNCATE leaves the -wal file empty, as the
  // index tests check.
  std::lock_guard lk(wmu_);
  if (auto conn = db_->Acquire(); conn.ok()) {
    (void)conn->Run("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return db_->Close();
}

void Index::textLoop() {
  while (!ctx_.done()) {
    // A batch that took anything loops at once; only an empty one leads to waiting.
    if (TextBatch(kTextBatch) > 0) continue;
    // Sleeps until a kick arrives, textIdle passes or ctx_ ends; cancel releases the timeout
    // context.
    auto [wait, cancel] = core::Context::WithTimeout(ctx_, opts_.textIdle);
    (void)textKick_.Pop(wait);
    cancel();
  }
}

int Index::TextBatch(int n) {
  auto jobs = pendingTexts(*db_, n);
  if (!jobs.ok() || !opts_.extract) return 0;
  for (const auto& job : *jobs) {
    if (ctx_.done()) return 0;
    std::string root;
    {
      std::lock_guard lk(mu_);
      // Before the first Sync no root is known; returning 0 leaves the jobs pending instead of
      // recording empty texts for them.
      if (!synced_) return 0;
      if (auto it = watchers_.find(job.folder); it != watchers_.end()) root = it->second.folder.Path;
    }
    // A folder no longer shared gets an empty text; its rows go with the folder anyway.
    // So does a file that is no longer a regular file reached without a link: a folder
    // swapped for a link to another place must not lend its words to this one.
    std::string text;
    // Folded so stored text matches folded queries.
    if (auto fd = openDocument(root, job.rel); fd.ok()) text = fold(opts_.extract(ctx_, fd->get(), job.ext, job.size));
    // A stopped extraction may have returned a cut text; not storing it leaves the document
    // pending for a later run.
    if (ctx_.done()) return 0;  // cut short: not recorded
    storeText(*db_, wmu_, job.id, job.mtime, text);
    // The pause ends early when ctx_ ends.
    if (opts_.textPause.count() > 0) {
      auto [pause, cancel] = core::Context::WithTimeout(ctx_, opts_.textPause);
      pause.Wait();
      cancel();
    }
  }
  // Counts every job fetched, including those stored with an empty text.
  return static_cast<int>(jobs->size());
}

Result<std::vector<CatCount>> Index::Counts() { return counts(*db_); }

Result<std::map<std::string, int64_t>> Index::FolderCounts() { return folderCounts(*db_); }

std::vector<File> Index::Search(std::string_view query, int64_t limit) { return search(*db_, query, limit); }

Result<std::vector<File>> Index::Search(const core::Context& ctx, std::string_view query, int64_t limit) {
  return search(*db_, ctx, query, limit);
}

Result<std::vector<File>> Index::List(std::string_view cats, std::string_view folder, int64_t offset, int64_t limit) {
  return list(*db_, cats, folder, offset, limit);
}

}  // namespace qmh::index
