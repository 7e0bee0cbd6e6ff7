#include "ui/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "filesrv/paths.h"
#include "ui/plainpath.h"

namespace qmh::ui {

using core::Error;
using core::Result;

namespace {

// The product's own names keep the letter-case rule they have on every system.
bool sameInternalName(std::string_view a, std::string_view b) { return filesrv::lowerText(a) == filesrv::lowerText(b); }

std::string parentOf(const std::string& clean) {
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string baseOf(const std::string& clean) {
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& rel) { return dir == "/" ? "/" + rel : dir + "/" + rel; }

bool absentAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool isMissing(const Error& err) {
  const auto* e = err.As<core::Errno>();
  return e != nullptr && e->code == ENOENT;
}

// Where the item lay before the phone deleted it, relative to the root; ".." in the
// record cannot climb above the root. ":" is an ordinary character of Linux names and
// voids nothing.
std::optional<std::string> formerPlace(const std::string& origin) {
  std::string rel = filesrv::CleanRelText(origin);
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Creates the folders of `rel` below `root` one level at a time, never following a
// link; the innermost one, open. A folder swapped for a link meanwhile fails the walk.
Result<platform::Fd> makeFolders(int root, const std::string& rel) {
  auto cur = OpenPlainBelow(root, "", O_PATH | O_DIRECTORY);
  if (!cur.ok()) return cur.error();
  std::size_t i = 0;
  while (i < rel.size()) {
    const std::size_t j = std::min(rel.find('/', i), rel.size());
    const std::string name = rel.substr(i, j - i);
    i = j + 1;
    if (::mkdirat(cur->get(), name.c_str(), 0755) != 0 && errno != EEXIST) return core::ErrnoError("mkdir " + name, errno);
    auto next = OpenPlainBelow(cur->get(), name, O_PATH | O_DIRECTORY);
    if (!next.ok()) return next.error();
    cur = std::move(*next);
  }
  return cur;
}

// Never replaces an entry that appeared at the target meanwhile; file systems that
// cannot refuse replacement (EINVAL) get a plain rename after a check.
bool moveNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  return errno == EINVAL && absentAt(toDir, to) && ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

// One name in an open folder, with the path the user sees for it.
struct Place {
  int dir;
  std::string name;
  std::string shown;
};

bool sameItem(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// A folder of the trash, made 0700 when missing, never through a link.
Result<platform::Fd> trashFolder(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return core::ErrnoError(name, errno);
  return OpenPlainBelow(dir, name, O_PATH | O_DIRECTORY);
}

// A per-user trash on a shared volume holds the user's items: it must be theirs alone,
// not one somebody else made there first.
Result<platform::Fd> ownTrashFolder(int dir, const std::string& name) {
  auto fd = trashFolder(dir, name);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::ErrnoError(name, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error::Wrap(name, kUnsafePath);
  return fd;
}

// The trash an item belongs in, and the name its .trashinfo records it under.
struct Bin {
  platform::Fd dir;
  std::string recorded;
};

// The home trash for items on the home's file system (recorded by absolute path), else
// the trash at the top of the item's own file system (recorded relative to that top):
// $top/.Trash/$uid where the administrator made a sticky .Trash, else $top/.Trash-$uid.
// `parent` is the item's folder as reached from "/".
Result<Bin> binFor(const PlainChain& parent, dev_t dev, const std::string& shown) {
  struct stat home {};
  if (::stat(g_get_home_dir(), &home) == 0 && home.st_dev == dev) {
    const std::string dir = std::string(g_get_user_data_dir()) + "/Trash";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return core::ErrnoError(dir, errno);
    platform::Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return core::ErrnoError(dir, errno);
    return Bin{std::move(fd), shown};
  }
  // The highest folder on the way that is still on the item's file system.
  int top = parent.item.get();
  std::size_t depth = parent.above.size();  // elements of the path down to `top`
  for (std::size_t i = parent.above.size(); i-- > 0;) {
    struct stat st {};
    if (::fstat(parent.above[i].get(), &st) != 0 || st.st_dev != dev) break;
    top = parent.above[i].get();
    depth = i;
  }
  std::size_t cut = 0;  // where the path below the top starts
  for (std::size_t i = 0; i < depth; ++i) cut = shown.find('/', cut + 1);
  const std::string recorded = shown.substr(cut + 1);
  const std::string uid = std::to_string(::geteuid());
  struct stat shared {};
  if (::fstatat(top, ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0) {
    if (auto admin = OpenPlainBelow(top, ".Trash", O_PATH | O_DIRECTORY); admin.ok()) {
      if (auto mine = ownTrashFolder(admin->get(), uid); mine.ok()) return Bin{std::move(*mine), recorded};
    }
  }
  auto mine = ownTrashFolder(top, ".Trash-" + uid);
  if (!mine.ok()) return mine.error();
  return Bin{std::move(*mine), recorded};
}

// "name", then "name.2", "stem.2.ext" and so on.
std::string binName(const std::string& name, int n) {
  if (n == 1) return name;
  const auto dot = name.find('.', 1);
  if (dot == std::string::npos) return fmt::format("{}.{}", name, n);
  return fmt::format("{}.{}{}", name.substr(0, dot), n, name.substr(dot));
}

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
}

// Moves `name` out of `parent` (reached from "/" with no link, so `shown` is where it
// really lies) into the freedesktop.org trash: its .trashinfo first, made exclusively,
// then the item, renamed through the descriptors without replacing anything.
Error trashAt(const PlainChain& parent, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parent.item.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::ErrnoError(shown, errno);
  auto bin = binFor(parent, st.st_dev, shown);
  if (!bin.ok()) return bin.error();
  auto info = trashFolder(bin->dir.get(), "info");
  if (!info.ok()) return info.error();
  auto files = trashFolder(bin->dir.get(), "files");
  if (!files.ok()) return files.error();
  char* escaped = g_uri_escape_string(bin->recorded.c_str(), "/", FALSE);
  const std::string text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped, deletionDate());
  g_free(escaped);
  for (int n = 1; n <= 1000; ++n) {
    const std::string entry = binName(name, n);
    const std::string infoName = entry + ".trashinfo";
    platform::Fd fd(::openat(info->get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return core::ErrnoError(infoName, errno);
    }
    const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeErr = errno;
    fd.reset();
    if (written && moveNoReplace(parent.item.get(), name, files->get(), entry)) return {};
    const int err = written ? errno : writeErr;
    (void)::unlinkat(info->get(), infoName.c_str(), 0);
    if (written && err == EEXIST) continue;
    return core::ErrnoError(shown, err);
  }
  return Error::New(fmt::format("{}: brak wolnej nazwy w koszu", shown));
}

// The batch folder when nothing but its ".qmh-items" is left in it, then the hidden
// trash when it is empty; everything through descriptors below `root`.
void cleanupAt(int root, const std::string& trashName, const std::string& batchName) {
  auto trash = OpenPlainBelow(root, trashName, O_PATH | O_DIRECTORY);
  if (!trash.ok()) return;
  auto batch = OpenPlainBelow(trash->get(), batchName, O_RDONLY | O_DIRECTORY);
  if (batch.ok()) {
    const int listFd = ::fcntl(batch->get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr && listFd >= 0) ::close(listFd);
    bool onlyItems = d != nullptr;
    std::string items;
    while (d != nullptr) {
      const dirent* de = ::readdir(d);
      if (de == nullptr) break;
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (!sameInternalName(name, filesrv::kItemsFile)) {
        onlyItems = false;
        break;
      }
      items = name;
    }
    if (d != nullptr) ::closedir(d);
    if (onlyItems) {
      struct stat st {};
      if (!items.empty() && ::fstatat(batch->get(), items.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        (void)::unlinkat(batch->get(), items.c_str(), 0);
      }
      (void)::unlinkat(trash->get(), batchName.c_str(), AT_REMOVEDIR);
    }
  }
  (void)::unlinkat(root, trashName.c_str(), AT_REMOVEDIR);
}

Result<TrashRecord> recordOf(const core::Json& j) {
  if (!j.is_object()) return Error::New("kosz pulpitu: oczekiwano obiektu JSON");
  TrashRecord r;
  core::ObjectReader rd(j);
  rd.field("path", r.path).field("root", r.root).field("origin", r.origin);
  if (rd.error()) return rd.error();
  return r;
}

}  // namespace

Result<TrashRecord> DecodeTrashRecord(std::string_view json) {
  auto j = core::ParseJson(json);
  if (!j.ok()) return j.error();
  return recordOf(*j);
}

Result<std::vector<TrashRecord>> DecodeTrashRecords(std::string_view json) {
  auto j = core::ParseJson(json);
  if (!j.ok()) return j.error();
  std::vector<TrashRecord> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Error::New("kosz pulpitu: oczekiwano listy JSON");
  for (const auto& item : *j) {
    auto r = recordOf(item);
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

void Sweeper::SweepTrash() {
  if (!hooks_.pending) return;
  auto records = hooks_.pending();
  if (!records.ok()) return;
  const auto shared = hooks_.sharedPaths ? hooks_.sharedPaths() : std::vector<std::string>{};
  for (const auto& r : *records) {
    if (RecycleItem(r.path, r.root, r.origin, shared) && hooks_.done) hooks_.done(r.path);
  }
}

void Sweeper::Recycle(const TrashRecord& record) {
  if (record.path.empty()) return;
  const auto shared = hooks_.sharedPaths ? hooks_.sharedPaths() : std::vector<std::string>{};
  if (RecycleItem(record.path, record.root, record.origin, shared) && hooks_.done) hooks_.done(record.path);
}

bool Sweeper::RecycleItem(const std::string& rawPath, const std::string& rawRoot, const std::string& origin,
                          const std::vector<std::string>& shared) {
  std::lock_guard lk(mu_);
  const std::string root = filesrv::CleanSlashPath(rawRoot);
  bool isShared = false;
  for (const auto& s : shared) isShared = isShared || filesrv::CleanSlashPath(s) == root;
  if (!isShared) return false;

  const std::string path = filesrv::CleanSlashPath(rawPath);
  const std::string batch = parentOf(path);
  const std::string trashDir = parentOf(batch);
  if (parentOf(trashDir) != root || trashDir == root || !sameInternalName(baseOf(trashDir), filesrv::kTrashDir)) {
    core::Logf("kosz pulpitu: ścieżka spoza kosza Quillmere – pomijam");
    return true;
  }
  const std::string trashName = baseOf(trashDir), batchName = baseOf(batch), name = baseOf(path);

  // The agent may write in the shared folder and swap any folder in it for a link at
  // any moment: every step below goes through descriptors reached with no link on the
  // way, never through a path looked at earlier.
  auto top = OpenPlainChain(root, O_PATH | O_DIRECTORY);
  platform::Fd batchFd;
  Error err = top.ok() ? Error() : top.error();
  if (!err) {
    auto b = OpenPlainBelow(top->item.get(), trashName + "/" + batchName, O_PATH | O_DIRECTORY);
    if (b.ok()) {
      batchFd = std::move(*b);
    } else {
      err = b.error();
    }
  }
  struct stat st {};
  if (!err && ::fstatat(batchFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = core::ErrnoError(path, errno);
  if (!err && S_ISLNK(st.st_mode)) err = core::Error::Wrap(path, kUnsafePath);
  if (isMissing(err)) return true;
  if (err) {
    core::Logf("kosz pulpitu: {}: {} – pomijam", path, err);
    return true;
  }

  Place at{batchFd.get(), name, path};
  platform::Fd formerDir;
  bool moved = false;
  if (auto rel = formerPlace(origin)) {
    const auto slash = rel->rfind('/');
    const std::string dirRel = slash == std::string::npos ? "" : rel->substr(0, slash);
    const std::string formerName = baseOf(*rel);
    auto dir = makeFolders(top->item.get(), dirRel);
    if (dir.ok() && absentAt(dir->get(), formerName) && moveNoReplace(batchFd.get(), name, dir->get(), formerName)) {
      formerDir = std::move(*dir);
      at = Place{formerDir.get(), formerName, join(root, *rel)};
      moved = true;
    }
  }
  const auto putBack = [&] {
    if (moved) (void)moveNoReplace(at.dir, at.name, batchFd.get(), name);
  };
  // Its folder once more from "/", for the path the trash records and the top of its
  // file system; the move itself goes through the descriptor.
  auto parent = OpenPlainChain(parentOf(at.shown), O_PATH | O_DIRECTORY);
  if (!parent.ok() || !sameItem(parent->item.get(), at.dir)) {
    core::Logf("kosz pulpitu: ścieżka zmieniła się w trakcie – pomijam");
    putBack();
    return true;
  }
  if (Error trashErr = trashAt(*parent, at.name, at.shown)) {
    core::Logf("kosz pulpitu: {}: {}", at.shown, trashErr);
    putBack();
    return false;
  }
  cleanupAt(top->item.get(), trashName, batchName);
  return true;
}

Error ToRecycleBin(const std::string& path) {
  const std::string clean = filesrv::CleanSlashPath(path);
  if (clean.empty() || clean.front() != '/' || clean == "/") return kUnsafePath;
  auto parent = OpenPlainChain(parentOf(clean), O_PATH | O_DIRECTORY);
  if (!parent.ok()) return parent.error();
  return trashAt(*parent, baseOf(clean), clean);
}

void CleanupTrash(const std::string& batchPath, const std::string& trashPath) {
  const std::string batch = filesrv::CleanSlashPath(batchPath);
  const std::string trash = filesrv::CleanSlashPath(trashPath);
  if (trash.empty() || trash == "/" || parentOf(batch) != trash) return;
  auto root = OpenPlainChain(parentOf(trash), O_PATH | O_DIRECTORY);
  if (root.ok()) cleanupAt(root->item.get(), baseOf(trash), baseOf(batch));
}

}  // namespace qmh::ui
