// The index's background work: which folders are followed, the scan queue and its
// thread, the watcher threads, and changes applied for phones.
#include <algorithm>
#include <optional>

#include "core/log.h"
#include "index/apply.h"
#include "index/index.h"
#include "index/priority.h"

namespace qmh::index {

using core::Error;

ScanConfig Index::scanConfig() const { return ScanConfig{onProgress_, opts_.throttle, {}}; }

void Index::reapLocked() {
  auto ended = [](const Watcher& w) { return w.ended->load(); };
  for (auto& w : retired_) {
    if (ended(w) && w.thread.joinable()) w.thread.join();
  }
  std::erase_if(retired_, [](const Watcher& w) { return !w.thread.joinable(); });
}

void Index::Sync(const std::vector<Folder>& folders) {
  std::set<std::string> ids;
  for (const auto& f : folders) ids.insert(f.ID);
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    reapLocked();
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      const auto want = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.ID == it->first; });
      // Paths on Linux are compared exactly: another letter case is another folder.
      if (want != folders.end() && want->Path == it->second.folder.Path) {
        ++it;
        continue;
      }
      if (want == folders.end()) gone.push_back(it->first);
      it->second.cancel();
      retired_.push_back(std::move(it->second));
      it = watchers_.erase(it);
    }
  }
  // The removed folders' watchers were stopped first: a scan of such a folder that is
  // still under way writes nothing after this delete.
  writer_.DeleteFoldersExcept(ids, gone);
  for (const auto& f : folders) {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      // A new folder's watcher queues its scan once the tree is watched; so does one
      // that has not got that far yet.
      auto it = watchers_.find(f.ID);
      if (it == watchers_.end()) {
        auto signal = core::Context::WithCancel(ctx_);
        const core::Context stop = signal.first;
        Watcher w{f, stop, signal.second, {}, std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<std::atomic<bool>>(false)};
        w.thread = std::thread([this, stop, f, ended = w.ended, scanQueued = w.scanQueued] {
          watchLoop(stop, f, scanQueued);
          ended->store(true);
        });
        watchers_.emplace(f.ID, std::move(w));
        continue;
      }
      if (!it->second.scanQueued->load()) continue;
    }
    queueScan(f);
  }
  {
    std::lock_guard lk(mu_);
    synced_ = true;
  }
  // Documents whose text is still missing need no scan to be taken up.
  (void)textKick_.TryPush(TextKick{});
}

void Index::queueScan(const Folder& folder) {
  std::lock_guard lk(mu_);
  if (queued_.contains(folder.ID)) return;
  queued_.insert(folder.ID);
  if (!scans_.TryPush(folder)) queued_.erase(folder.ID);
}

void Index::scanLoop() {
  if (opts_.background) BackgroundPriority();
  const ScanConfig cfg = scanConfig();
  for (;;) {
    auto next = scans_.Pop(ctx_);
    if (!next) return;
    std::optional<Folder> folder;
    core::Context stop = ctx_;
    {
      std::lock_guard lk(mu_);
      queued_.erase(next->ID);
      // The folder as it is now: its path may have changed while it waited, and a
      // folder removed meanwhile is not scanned.
      if (auto it = watchers_.find(next->ID); it != watchers_.end()) {
        folder = it->second.folder;
        stop = it->second.stop;
      }
    }
    if (folder) {
      auto r = Scan(writer_, cfg, stop, folder->ID, folder->Path, "");
      if (!r.ok() && !stop.done()) core::Logf("spis: {}: {}", folder->Path, r.error());
    }
    // Also after a removed folder: the scan before it may have left progress running.
    if (scans_.size() == 0) {
      onProgress_(false, "", 0);
      (void)textKick_.TryPush(TextKick{});
    }
  }
}

void Index::watchLoop(core::Context stop, Folder folder, std::shared_ptr<std::atomic<bool>> scanQueued) {
  // Each watch period reads the folder once its tree is watched, so a change made
  // meanwhile is either seen by the scan or reported by the watch. A folder that cannot
  // be watched is read anyway (and again after every retry).
  WatchFn watchThenScan = [this, folder, scanQueued, hook = opts_.watch](
                             const core::Context& s, const std::string& path, const ChangeFn& onChange,
                             const OverflowFn& onOverflow) {
    bool ready = false;
    auto scan = [&] {
      // Marked first: a Sync that came after this scan was queued, or even after it
      // ran, must queue its own. The queue merges the two while both wait.
      scanQueued->store(true);
      queueScan(folder);
    };
    WatchOptions options;
    options.onReady = [&] {
      ready = true;
      scan();
    };
    Error err;
    if (hook) {
      options.onReady();  // a test's stand-in watches nothing of its own
      err = hook(s, path, onChange, onOverflow);
    } else {
      err = Watch(s, path, onChange, onOverflow, options);
    }
    if (!ready) scan();
    return err;
  };
  const WatchConfig cfg{opts_.debounce, opts_.retry, std::move(watchThenScan)};
  WatchLoop(
      stop, folder.Path, cfg, [this, stop, folder](PathSet paths) { applyChanges(stop, folder, paths); },
      [this, folder] { queueScan(folder); });
}

void Index::applyChanges(const core::Context& stop, const Folder& folder, const PathSet& paths) {
  if (ApplyChanges(writer_, scanConfig(), stop, folder.ID, folder.Path, paths) && scans_.size() == 0) {
    onProgress_(false, "", 0);
  }
  // A document saved a moment ago is searchable by its words without waiting for the
  // text thread's next round.
  (void)textKick_.TryPush(TextKick{});
  if (opts_.applied) opts_.applied(folder.ID, paths);
}

void Index::Refresh(const std::string& folderID, const std::vector<std::string>& rels) {
  Folder folder;
  core::Context stop = ctx_;
  {
    std::lock_guard lk(mu_);
    auto it = watchers_.find(folderID);
    if (it == watchers_.end()) return;
    folder = it->second.folder;
    // The watcher's signal: a folder removed meanwhile gets no rows back.
    stop = it->second.stop;
  }
  PathSet paths;
  for (std::string rel : rels) {
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (auto clean = CleanRel(rel)) paths.insert(std::move(*clean));
  }
  if (!paths.empty()) applyChanges(stop, folder, paths);
}

core::Result<int64_t> Index::ScanNow(const Folder& folder) {
  return Scan(writer_, scanConfig(), ctx_, folder.ID, folder.Path, "");
}

}  // namespace qmh::index
