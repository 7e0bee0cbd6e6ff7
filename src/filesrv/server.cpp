/*
 * Maps a folder ID and a relative path onto descriptors pinned beneath the shared folder, then
 * lists, stats or opens what they name. resolve cleans the path and refuses hidden elements. It
 * then opens the folder root, and the node below it without following links, and checks through
 * handleInside that the node's final path lies under the root. List and Open open the path a
 * second time (the afterResolve hook runs in between) and check that new descriptor again, so a
 * path swapped after resolve cannot lead out. A permission failure on that second open goes
 * through retryDenied, which asks OnDenied and then polls within the limits' wait.
 */
#include "filesrv/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "filesrv/paths.h"

namespace qmh::filesrv {

using core::Error;
using core::Result;

namespace {

// Inserts exactly one separator unless base already ends in '/', and an empty rel gives base
// itself: ("/srv/a", "x/y") gives "/srv/a/x/y", and ("/", "x") gives "/x".
std::string joinPath(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  if (!base.empty() && base.back() == '/') return base + rel;
  return base + "/" + rel;
}

// Strips trailing slashes, keeping one character at least, then takes what follows the last slash:
// "/home/u/Dom/" gives "Dom", "a.txt" stays "a.txt", and "/" gives an empty name.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Adds seconds and nanoseconds of st_mtim before casting to the system clock's tick, so sub-second
// precision survives as far as that tick allows.
core::Time mtimeOf(const struct stat& st) {
  using namespace std::chrono;
  auto d = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return core::Time::FromSystem(system_clock::time_point(duration_cast<system_clock::duration>(d)));
}

// Regular files and directories are all a phone ever sees; FIFOs, sockets and device
// nodes count as missing, so nothing can block on them or talk to a device.
bool servable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

}  // namespace

// Loops only on EINTR. Any other failure becomes an errno error named "read", and a result of 0 is
// end of file.
Result<std::size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::ErrnoError("read", errno);
  }
}

// Positions absolutely (SEEK_SET), with the offset narrowed to off_t; a negative lseek result
// becomes an errno error.
Error File::Seek(int64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return core::ErrnoError("lseek", errno);
  return {};
}

// A std::map keyed by ID means a later duplicate ID overwrites the earlier one. The map is then
// held as const and shared, and a missing hook is replaced by one that answers "other" for every
// extension.
Server Server::New(std::vector<Folder> folders, CategoryFn category) {
  auto m = std::make_shared<FolderMap>();
  for (auto& f : folders) (*m)[f.ID] = std::move(f);
  if (!category) category = [](std::string_view) { return std::string("other"); };
  return Server(std::move(m), std::move(category));
}

// The map yields folders in ID order, and the stable sort on lowercased names keeps that order
// among names equal apart from case; "beta" and "Alpha" come out as Alpha, beta.
std::vector<FolderInfo> Server::Folders() const {
  std::vector<std::pair<std::string, FolderInfo>> keyed;
  for (const auto& [id, f] : *folders_) keyed.push_back({lowerText(f.Name), FolderInfo{f.ID, f.Name, f.ReadOnly}});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FolderInfo> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

std::string Server::category(std::string_view name) const { return category_(extOf(name)); }

// Directories keep an empty Cat. Size is st_size as the file system reports it, also for
// directories.
Entry Server::entryOf(const std::string& name, const std::string& rel, const struct stat& st) const {
  Entry e;
  e.Name = name;
  e.Rel = rel;
  e.IsDir = S_ISDIR(st.st_mode);
  e.Size = static_cast<int64_t>(st.st_size);
  e.MTime = mtimeOf(st);
  if (!e.IsDir) e.Cat = category(name);
  return e;
}

// Compares the final paths the kernel reports for both descriptors, so the answer reflects where
// they point now rather than the text that was asked for. A failure to read either path is
// returned as an error, not as false.
Result<bool> handleInside(int root, int fd) {
  auto r = FdPath(root);
  if (!r.ok()) return r.error();
  auto p = FdPath(fd);
  if (!p.ok()) return p.error();
  return under(*r, *p);
}

// Input checks (folder lookup, cleaning, hidden elements) come before any disk access. Only the
// folder root is opened with links followed; everything below it is opened relative to that root
// without following links.
Result<Resolved> Server::resolve(const std::string& folderID, std::string_view rel) const {
  auto it = folders_->find(folderID);
  if (it == folders_->end()) return ErrNoFolder;
  auto cleaned = cleanRel(rel);
  if (!cleaned.ok()) return cleaned.error();

  Resolved r;
  r.folder = &it->second;
  r.rel = std::move(cleaned).value();
  r.abs = joinPath(r.folder->Path, r.rel);
  // Checked on the cleaned text, so a hidden element anywhere, as in ".hidden/file.txt", makes the
  // whole path look absent.
  if (hasHiddenElement(r.rel)) return ErrNotFound;

  // The shared folder itself is the owner's choice; links above it are followed.
  auto rootFd = OpenFolder(r.folder->Path);
  if (!rootFd.ok()) return ErrNotFound;
  r.root = std::move(rootFd).value();
  const int root = r.root.get();

  // O_PATH gives a handle without opening the target for I/O, so a FIFO or device cannot block
  // here; O_NOFOLLOW leaves a final link as the link itself.
  auto node = OpenBeneath(root, r.rel, O_PATH | O_NOFOLLOW);
  if (!node.ok()) {
    // A link or a way out on the path (only the last element may be a link).
    if (HasErrno(node.error(), ELOOP) || HasErrno(node.error(), EXDEV)) return ErrOutside;
    // Every other failure, including ENOENT and ENOTDIR, reads as not found.
    return ErrNotFound;
  }
  r.node = std::move(node).value();
  // st describes the node itself, so a final link has link mode, which callers test.
  if (::fstat(r.node.get(), &r.st) != 0) return ErrNotFound;

  // If the final path cannot be read, the entry counts as missing; if it lies elsewhere, as
  // outside.
  auto inside = handleInside(root, r.node.get());
  if (!inside.ok()) return ErrNotFound;
  if (!*inside) return ErrOutside;
  return r;
}

// The clock starts before OnDenied runs, so time spent in the hook counts against deniedWait. With
// 5000 ms and 200 ms steps, the step runs about 25 times; the first result that is not a
// permission error, success or another error, ends the loop.
Error Server::retryDenied(const std::string& absPath, const Error& err,
                          const std::function<Error()>& step) const {
  if (!IsPermission(err)) return err;
  const auto start = std::chrono::steady_clock::now();
  if (!OnDenied || !OnDenied(absPath)) return ErrAccessDenied;
  while (std::chrono::steady_clock::now() - start < limits.deniedWait) {
    std::this_thread::sleep_for(limits.deniedStep);
    Error e = step();
    if (!e) return {};
    if (!IsPermission(e)) return e;
  }
  return ErrAccessDenied;
}

Result<std::vector<Entry>> Server::List(const std::string& folderID, std::string_view rel) const {
  auto r = resolve(folderID, rel);
  if (!r.ok()) return r.error();
  // A final link is refused even when it points inside.
  if (S_ISLNK(r->st.st_mode)) return ErrNotFound;
  if (limits.afterResolve) limits.afterResolve(r->rel);

  Fd dir;
  auto openDir = [&]() -> Error {
    auto d = OpenBeneath(r->root.get(), r->rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!d.ok()) return d.error();
    dir = std::move(d).value();
    return {};
  };
  Error err = openDir();
  // Only a permission error enters the wait; other errors pass through unchanged.
  if (err) err = retryDenied(r->abs, err, openDir);
  if (err) {
    // ENOENT and ELOOP mean the path vanished or its last element became a link since resolve;
    // EXDEV means the walk left the root. Others, such as ENOTDIR for a file, return as they are.
    if (HasErrno(err, ENOENT) || HasErrno(err, ELOOP)) return ErrNotFound;
    if (HasErrno(err, EXDEV)) return ErrOutside;
    return err;
  }
  auto inside = handleInside(r->root.get(), dir.get());
  if (!inside.ok() || !*inside) return ErrOutside;

  // fdopendir owns the descriptor only on success, so release comes after it; on failure dir still
  // closes it.
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return core::ErrnoError("fdopendir", errno);
  dir.release();
  std::vector<Entry> out;
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (hiddenName(name)) continue;  // also the trash directory
    if (name.size() >= kPartSuffix.size() && name.ends_with(kPartSuffix)) continue;
    struct stat st {};
    // Stats relative to the open directory without following links, so an entry removed after
    // readdir is skipped instead of failing the listing.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!servable(st)) continue;  // links, FIFOs, sockets, devices
    out.push_back(entryOf(name, r->rel.empty() ? name : r->rel + "/" + name, st));
  }
  ::closedir(d);

  // Sorts an index list: directories first, then lowercased name, then exact name. "a.txt" and
  // "B.txt" give a.txt, B.txt; "A" and "a" give A before a.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.push_back({lowerText(out[i].Name), i});
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = out[a.second].IsDir, db = out[b.second].IsDir;
    if (da != db) return da;
    if (a.first != b.first) return a.first < b.first;
    return out[a.second].Name < out[b.second].Name;
  });
  std::vector<Entry> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

// Unlike List, it tests servable, so a final link, FIFO or device reads as not found. The root,
// empty after cleaning, is named after the last element of the folder's path.
Result<Entry> Server::Stat(const std::string& folderID, std::string_view rel) const {
  auto r = resolve(folderID, rel);
  if (!r.ok()) return r.error();
  if (!servable(r->st)) return ErrNotFound;
  const std::string name = r->rel.empty() ? baseName(r->folder->Path) : baseName(r->rel);
  return entryOf(name, r->rel, r->st);
}

Result<Opened> Server::Open(const std::string& folderID, std::string_view rel) const {
  auto r = resolve(folderID, rel);
  if (!r.ok()) return r.error();
  // Settled before any open, so neither a directory nor a special file ever reaches
  // the access wait or an open that could block.
  if (S_ISDIR(r->st.st_mode)) return ErrIsDir;
  if (!S_ISREG(r->st.st_mode)) return ErrNotFound;
  if (limits.afterResolve) limits.afterResolve(r->rel);

  Fd fd;
  auto openFile = [&]() -> Error {
    // Opens relative to the root again; resolve's O_PATH node is not used for reading.
    auto f = OpenFileBeneath(r->root.get(), r->rel);
    if (!f.ok()) return f.error();
    fd = std::move(f).value();
    return {};
  };
  Error err = openFile();
  if (err) err = retryDenied(r->abs, err, openFile);
  // Only ErrAccessDenied and ErrIsDir keep their identity; every other open failure reads as not
  // found.
  if (err) return err == ErrAccessDenied || err == ErrIsDir ? err : ErrNotFound;

  struct stat st {};
  // Entry comes from this fstat of the opened descriptor, not resolve's, so Size matches the file
  // actually opened.
  if (::fstat(fd.get(), &st) != 0) return ErrNotFound;
  auto inside = handleInside(r->root.get(), fd.get());
  // Even a successful open is refused when the path was swapped after resolve and now ends
  // outside.
  if (!inside.ok() || !*inside) return ErrOutside;

  Opened o;
  o.entry = entryOf(baseName(r->rel), r->rel, st);
  o.file = File(std::move(fd));
  return o;
}

}  // namespace qmh::filesrv
