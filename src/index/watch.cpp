#include "index/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "filesrv/beneath.h"
#include "index/skip.h"
#include "platform/unix_socket.h"

namespace qmh::index {

using core::Error;
using core::ErrnoError;
using core::Result;

const Error kWatchLimit = Error::New("wyczerpany limit nasłuchu zmian w folderach (fs.inotify.max_user_watches)");
const Error kFolderGone = Error::New("folder usunięty, przeniesiony lub odłączony");

namespace {

constexpr std::size_t kBufferSize = 65536;

// Names, sizes and times; IN_ATTRIB because copies set the modification time after the
// last write. The *_SELF events matter only for the folder itself.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string joinRel(const std::string& dir, std::string_view name) {
  std::string rel = dir;
  if (!rel.empty()) rel += '/';
  rel.append(name);
  return rel;
}

// A directory that vanished, was replaced or cannot be read is left unwatched, as the
// scan passes it over; anything else fails the watch.
bool passOver(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP; }

}  // namespace

std::vector<InotifyEvent> DecodeEvents(std::span<const std::byte> buf) {
  constexpr std::size_t kHead = sizeof(struct inotify_event);
  std::vector<InotifyEvent> out;
  std::size_t off = 0;
  while (buf.size() - off >= kHead) {
    struct inotify_event head {};
    std::memcpy(&head, buf.data() + off, kHead);
    const std::size_t len = head.len;
    if (len > buf.size() - off - kHead) break;
    const char* name = reinterpret_cast<const char*>(buf.data() + off + kHead);
    out.push_back({head.wd, head.mask, head.cookie, std::string(name, ::strnlen(name, len))});
    off += kHead + len;
  }
  return out;
}

struct TreeWatch::Impl {
  core::Context stop = core::Context::Background();
  std::string root;
  ChangeFn onChange;
  OverflowFn onOverflow;
  platform::Fd ino;
  int rootWd = -1;
  std::unordered_map<int, std::string> byWd;
  std::map<std::string, int> byRel;  // ordered, so a directory's subtree is one range
  std::vector<std::byte> buf = std::vector<std::byte>(kBufferSize);

  std::string abs(const std::string& rel) const {
    if (rel.empty()) return root;
    return root == "/" ? root + rel : root + "/" + rel;
  }

  void record(int wd, const std::string& rel) {
    if (auto old = byWd.find(wd); old != byWd.end()) {
      if (old->second == rel) return;
      if (auto r = byRel.find(old->second); r != byRel.end() && r->second == wd) byRel.erase(r);
    }
    // Another directory was watched under this path: its events would be misnamed.
    if (auto prev = byRel.find(rel); prev != byRel.end() && prev->second != wd) {
      (void)::inotify_rm_watch(ino.get(), prev->second);
      byWd.erase(prev->second);
    }
    byWd[wd] = rel;
    byRel[rel] = wd;
  }

  void forget(int wd) {
    auto it = byWd.find(wd);
    if (it == byWd.end()) return;
    if (auto r = byRel.find(it->second); r != byRel.end() && r->second == wd) byRel.erase(r);
    byWd.erase(it);
  }

  // Stops watching a directory that left its place, and everything below it, so that
  // events from wherever it went are not reported under its old path.
  void dropSubtree(const std::string& rel) {
    auto drop = [&](std::map<std::string, int>::iterator it) {
      (void)::inotify_rm_watch(ino.get(), it->second);
      byWd.erase(it->second);
      return byRel.erase(it);
    };
    if (auto it = byRel.find(rel); it != byRel.end()) drop(it);
    // "0" follows "/": the range holds exactly the paths below rel.
    auto it = byRel.lower_bound(rel + "/");
    const auto end = byRel.lower_bound(rel + "0");
    while (it != end) it = drop(it);
  }

  // Takes over `dir`, the open directory `rel`.
  void listSubdirs(platform::Fd dir, const std::string& rel, std::vector<std::string>& todo) const {
    DIR* d = ::fdopendir(dir.get());
    if (d == nullptr) return;
    (void)dir.release();
    while (const dirent* de = ::readdir(d)) {
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      EntryKind kind = EntryKind::kSpecial;
      if (de->d_type == DT_DIR) {
        kind = EntryKind::kDir;
      } else if (de->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = KindOfMode(st.st_mode);
      }
      if (kind == EntryKind::kDir && !Skip(name, kind)) todo.push_back(joinRel(rel, name));
    }
    ::closedir(d);
  }

  // Watches `rel` and the directories below it. Each directory is watched before it is
  // listed, so an entry made meanwhile is either listed or reported. Each is opened
  // beneath the folder with no link anywhere on the way, and the watch is put on that
  // very directory through its descriptor: a directory on the path swapped for a link
  // to another place gets no watch, so nothing outside is watched or reported.
  Error addTree(const std::string& rel, std::unordered_set<int>* seen) {
    // The folder itself is the owner's choice: a link to it is followed.
    platform::Fd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
      const int err = errno;
      if (!rel.empty() && passOver(err)) return {};
      return ErrnoError(fmt::format("open {}", root), err);
    }
    std::vector<std::string> todo{rel};
    while (!todo.empty()) {
      if (stop.done()) return stop.err();
      const std::string r = std::move(todo.back());
      todo.pop_back();
      auto dir = filesrv::OpenBeneath(rootFd.get(), r, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      int err = 0;
      int wd = -1;
      if (!dir.ok()) {
        const auto* e = dir.error().As<core::Errno>();
        err = e != nullptr ? e->code : EIO;
        if (err == EXDEV) err = ELOOP;  // a way out counts as a link on the way
      } else {
        // The descriptor's /proc link is followed to the directory itself.
        const std::string self = fmt::format("/proc/self/fd/{}", dir->get());
        wd = ::inotify_add_watch(ino.get(), self.c_str(), kEvents);
        if (wd < 0) err = errno;
      }
      if (wd < 0) {
        if (err == ENOSPC) return kWatchLimit;
        if (!r.empty() && passOver(err)) continue;
        return ErrnoError(fmt::format("inotify_add_watch {}", abs(r)), err);
      }
      record(wd, r);
      if (seen != nullptr) seen->insert(wd);
      listSubdirs(std::move(dir).value(), r, todo);
    }
    return {};
  }

  // After lost events the watches may miss new directories or name moved ones wrongly:
  // walk the tree again and drop the watches it no longer reaches.
  Error resync() {
    std::unordered_set<int> seen;
    if (Error err = addTree("", &seen)) return err;
    if (auto r = byRel.find(""); r == byRel.end() || r->second != rootWd) return kFolderGone;
    for (auto it = byWd.begin(); it != byWd.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      (void)::inotify_rm_watch(ino.get(), it->first);
      if (auto r = byRel.find(it->second); r != byRel.end() && r->second == it->first) byRel.erase(r);
      it = byWd.erase(it);
    }
    return {};
  }

  Error handle(const InotifyEvent& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Watch again first, so the full scan the caller asks for misses nothing after it.
      if (Error err = resync()) return err;
      onOverflow();
      return {};
    }
    auto it = byWd.find(ev.wd);
    if (it == byWd.end()) return {};  // a watch already dropped
    const std::string dir = it->second;
    if (ev.wd == rootWd) {
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) return kFolderGone;
    } else if (ev.mask & (IN_UNMOUNT | IN_IGNORED)) {
      forget(ev.wd);
      if (ev.mask & IN_UNMOUNT) {
        // A file system mounted below the folder went away: what lies under its mount
        // point now is another directory.
        dropSubtree(dir);
        if (Error err = addTree(dir, nullptr)) return err;
        onChange(dir);
      }
      return {};
    }
    // Events about a watched directory itself are reported by its parent by name.
    if (ev.name.empty()) return {};
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    if (Skip(ev.name, isDir ? EntryKind::kDir : EntryKind::kFile)) return {};
    const std::string rel = joinRel(dir, ev.name);
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) dropSubtree(rel);
    if (isDir) {
      const bool appeared = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      // A directory that became readable can be watched now.
      const bool unwatched = (ev.mask & IN_ATTRIB) != 0 && !byRel.contains(rel);
      if (appeared || unwatched) {
        if (Error err = addTree(rel, nullptr)) return err;
      }
    }
    onChange(rel);
    return {};
  }
};

TreeWatch::TreeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TreeWatch::~TreeWatch() = default;

Result<std::unique_ptr<TreeWatch>> TreeWatch::Open(const core::Context& stop, const std::string& folder,
                                                   ChangeFn onChange, OverflowFn onOverflow) {
  auto impl = std::make_unique<Impl>();
  impl->stop = stop;
  impl->root = folder;
  while (impl->root.size() > 1 && impl->root.back() == '/') impl->root.pop_back();
  impl->onChange = std::move(onChange);
  impl->onOverflow = std::move(onOverflow);
  impl->ino.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->ino) return ErrnoError("inotify_init1", errno);
  if (Error err = impl->addTree("", nullptr)) return err;
  impl->rootWd = impl->byRel.at("");
  return std::unique_ptr<TreeWatch>(new TreeWatch(std::move(impl)));
}

Error TreeWatch::Handle(std::span<const std::byte> buf) {
  for (const InotifyEvent& ev : DecodeEvents(buf)) {
    if (Error err = impl_->handle(ev)) return err;
  }
  return {};
}

Error TreeWatch::Run() {
  Impl& w = *impl_;
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return ErrnoError("eventfd", errno);
  auto reg = w.stop.OnDone([fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{w.ino.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (fds[1].revents != 0) return w.stop.err();
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Error::New("inotify: descriptor failed");
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(w.ino.get(), w.buf.data(), w.buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError("inotify read", errno);
    }
    if (Error err = Handle(std::span<const std::byte>(w.buf.data(), static_cast<std::size_t>(n)))) return err;
  }
}

int TreeWatch::RootWd() const { return impl_->rootWd; }
std::size_t TreeWatch::Watched() const { return impl_->byWd.size(); }

Error Watch(const core::Context& stop, const std::string& folder, const ChangeFn& onChange,
            const OverflowFn& onOverflow, const WatchOptions& options) {
  auto watch = TreeWatch::Open(stop, folder, onChange, onOverflow);
  if (!watch.ok()) return watch.error();
  if (options.onReady) options.onReady();
  return (*watch)->Run();
}

}  // namespace qmh::index
