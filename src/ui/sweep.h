// The desktop-trash sweep: the agent cannot reach the user's trash, so it parks what
// phones delete in each shared folder's hidden ".Quillmere-kosz"; the tray, running as
// the user, puts each item back where it was and hands it to the freedesktop.org trash,
// so the user restores it like any other deleted file.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmh::ui {

// One item of the agent's trash record ("trash_pending", the "trashed" event).
struct TrashRecord {
  std::string path;    // where it lies now: root/.Quillmere-kosz/<batch>/<name>
  std::string root;    // the shared folder it came from
  std::string origin;  // its former path relative to root
  friend bool operator==(const TrashRecord&, const TrashRecord&) = default;
};

// One record from its JSON object (members matched ignoring case, unknown ones ignored).
core::Result<TrashRecord> DecodeTrashRecord(std::string_view json);
// "trash_pending"'s result: a JSON array of records (null counts as empty).
core::Result<std::vector<TrashRecord>> DecodeTrashRecords(std::string_view json);

// What the sweep needs from the agent connection; failures are the hooks' own business.
struct SweepHooks {
  // "trash_pending", decoded.
  std::function<core::Result<std::vector<TrashRecord>>()> pending;
  // "trash_done" for a finished record.
  std::function<void(const std::string& path)> done;
  // The shared folders' paths; empty when they cannot be had.
  std::function<std::vector<std::string>()> sharedPaths;
};

// The process's one sweeper: every item is handled under its lock, one at a time,
// whether a connection's sweep or a "trashed" event started it.
class Sweeper {
 public:
  explicit Sweeper(SweepHooks hooks) : hooks_(std::move(hooks)) {}
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Every pending record, in order; run once per new connection to the agent.
  void SweepTrash();
  // One record announced by a "trashed" event.
  void Recycle(const TrashRecord& record);
  // True when the record is finished (the agent may forget it), false when it has to
  // stay pending (folder not shared now, or the trash refused the item).
  bool RecycleItem(const std::string& path, const std::string& root, const std::string& origin,
                   const std::vector<std::string>& shared);

 private:
  SweepHooks hooks_;
  std::mutex mu_;
};

// Moves `path` into the user's trash (home trash, or the volume's .Trash/$uid or
// .Trash-$uid), reached with no link on the way and moved through descriptors; an error
// when no trash can take it, the item then stays where it was.
core::Error ToRecycleBin(const std::string& path);

// Removes a batch folder (directly in `trashDir`) that holds nothing but its
// ".qmh-items", then the trash folder when it is empty; both are reached with no link
// on the way and emptied through descriptors. Every failure is ignored.
void CleanupTrash(const std::string& batch, const std::string& trashDir);

}  // namespace qmh::ui
