// Change watching of a shared folder's whole tree with inotify. inotify watches one
// directory per watch, so every directory of the tree gets its own; directories that
// appear are watched at once and reported themselves, so that the caller rescans them
// and finds what was made in them before their watch existed. Skipped directories are
// never watched and links are never followed, so nothing below them is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace qmh::index {

// The account's inotify watch limit is used up (fs.inotify.max_user_watches).
extern const core::Error kWatchLimit;
// The folder itself was deleted, moved away or its file system unmounted.
extern const core::Error kFolderGone;

// One record read from an inotify descriptor.
struct InotifyEvent {
  int wd = 0;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // empty for events about the watched directory itself
};

// The records of one read of an inotify descriptor, in order. A record cut short at
// the end of the buffer ends the list; a name ends at its first NUL.
std::vector<InotifyEvent> DecodeEvents(std::span<const std::byte> buf);

// Called with a changed path, relative to the folder with "/" (a directory that
// appeared is reported as one path; the caller rescans it).
using ChangeFn = std::function<void(const std::string& rel)>;
// Called when events were lost; the whole folder must be rescanned.
using OverflowFn = std::function<void()>;

// The watches over one folder's tree and the handling of their events.
class TreeWatch {
 public:
  // Watches `folder` and every directory below it that is not skipped. Fails when the
  // folder cannot be watched, with kWatchLimit when the watch limit is reached, and
  // with the stop signal's error when it fires meanwhile.
  static core::Result<std::unique_ptr<TreeWatch>> Open(const core::Context& stop, const std::string& folder,
                                                       ChangeFn onChange, OverflowFn onOverflow);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Reads and handles events until an error, or the stop signal (then its error).
  core::Error Run();

  // Handles the bytes of one read of the descriptor. Run feeds every read through
  // here; tests feed records that the kernel makes only under load.
  core::Error Handle(std::span<const std::byte> buf);

  // The watch descriptor of the folder itself.
  int RootWd() const;
  // How many directories are watched.
  std::size_t Watched() const;

 private:
  struct Impl;
  explicit TreeWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct WatchOptions {
  // Called on the watching thread once the tree is watched, before the first event is read.
  std::function<void()> onReady;
};

// One watch period over the whole tree below `folder`: returns only with an error
// (the folder could not be watched or went away, the watch limit) or when `stop`
// fires, then with its error. Lost events call onOverflow, and watching goes on.
core::Error Watch(const core::Context& stop, const std::string& folder, const ChangeFn& onChange,
                  const OverflowFn& onOverflow, const WatchOptions& options = {});

}  // namespace qmh::index
