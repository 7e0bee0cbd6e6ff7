#include "ui/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Where the item lay before the phone deleted it; ".." in the record cannot climb
// above the root. ":" is an ordinary character of Linux names and voids nothing.
std::optional<std::string> formerLocation(const std::string& root, const std::string& origin) {
  const std::string rel = filesrv::CleanRelText(origin);
  if (rel.empty()) return std::nullopt;
  return join(root, rel);
}

// Creates the folders between `root` and `dir` one level at a time, never following a
// link, so a folder swapped for one meanwhile cannot send the new folders elsewhere.
Error makeFolders(const std::string& root, const std::string& dir) {
  if (!UnderDir(root, dir)) return kUnsafePath;
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::ErrnoError(root, errno);
  const std::string rel = dir == root ? "" : dir.substr(root == "/" ? 1 : root.size() + 1);
  std::size_t i = 0;
  while (i < rel.size()) {
    const std::size_t j = std::min(rel.find('/', i), rel.size());
    const std::string name = rel.substr(i, j - i);
    i = j + 1;
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return core::ErrnoError("mkdir " + name, err);
    }
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return core::ErrnoError(name, err);
    fd = next;
  }
  ::close(fd);
  return {};
}

// Never replaces an entry that appeared at the target meanwhile; file systems that
// cannot refuse replacement (EINVAL) get a plain rename after the caller's check.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  return errno == EINVAL && missing(to) && ::rename(from.c_str(), to.c_str()) == 0;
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
  if (missing(path)) return true;
  if (Error err = PlainPath(root, path, false)) {
    core::Logf("kosz pulpitu: {}: {} – pomijam", path, err);
    return true;
  }

  std::string item = path;
  bool moved = false;
  if (auto former = formerLocation(root, origin)) {
    const std::string parent = parentOf(*former);
    if (!PlainPath(root, parent, true) && missing(*former) && !makeFolders(root, parent) &&
        !PlainPath(root, parent, false) && moveNoReplace(path, *former)) {
      item = *former;
      moved = true;
    }
  }
  if (PlainPath(root, item, false)) {
    core::Logf("kosz pulpitu: ścieżka zmieniła się w trakcie – pomijam");
    if (moved) (void)moveNoReplace(item, path);
    return true;
  }
  if (Error err = ToRecycleBin(item)) {
    core::Logf("kosz pulpitu: {}: {}", item, err);
    if (moved) (void)moveNoReplace(item, path);
    return false;
  }
  CleanupTrash(batch, trashDir);
  return true;
}

Error ToRecycleBin(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* gerr = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &gerr);
  g_object_unref(file);
  if (ok) return {};
  Error err = Error::New(gerr != nullptr ? gerr->message : "g_file_trash");
  if (gerr != nullptr) g_error_free(gerr);
  return err;
}

void CleanupTrash(const std::string& batch, const std::string& trashDir) {
  DIR* d = ::opendir(batch.c_str());
  if (d != nullptr) {
    bool onlyItems = true;
    std::string items;
    while (dirent* de = ::readdir(d)) {
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (!sameInternalName(name, filesrv::kItemsFile)) {
        onlyItems = false;
        break;
      }
      items = name;
    }
    ::closedir(d);
    if (onlyItems) {
      struct stat st {};
      if (!items.empty() && ::lstat(join(batch, items).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)::unlink(join(batch, items).c_str());
      }
      (void)::rmdir(batch.c_str());
    }
  }
  (void)::rmdir(trashDir.c_str());
}

}  // namespace qmh::ui
