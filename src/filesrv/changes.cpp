// The writing side of the server: delete into the hidden trash, rename, chunked upload.
// Every step works on descriptors opened beneath the shared folder, so a link swapped
// in on disk can redirect nothing out of it.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "filesrv/ownerrights.h"
#include "filesrv/paths.h"
#include "filesrv/server.h"

namespace qmh::filesrv {

using core::Error;
using core::ErrnoError;
using core::Result;

namespace {

constexpr const char* kMarkerAttr = "user.xdg.referrer.url";
constexpr std::string_view kMarkerValue = "Quillmere Home (telefon)";
constexpr auto kStaleAfter = std::chrono::hours(24);

std::pair<std::string, std::string> splitRel(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string joinAbs(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  if (!base.empty() && base.back() == '/') return base + rel;
  return base + "/" + rel;
}

// Absent, as opposed to "could not tell": only ENOENT counts as free.
bool freeName(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Moves without ever replacing an entry that appeared meanwhile. File systems that
// cannot refuse replacement (EINVAL) get a plain rename after the caller's check.
Error renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL && ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return {};
  return ErrnoError("rename", errno);
}

std::optional<uint64_t> statvfsFree(int dirFd) {
  struct statvfs sv {};
  if (::fstatvfs(dirFd, &sv) != 0) return std::nullopt;
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

Error writeAll(int fd, std::span<const uint8_t> data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// Appends one whole line to the batch's list of original places.
Error appendItemsLine(int batchFd, const std::string& line) {
  auto items = OpenBeneath(batchFd, kItemsFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (!items.ok()) return items.error();
  struct stat is {};
  if (::fstat(items->get(), &is) != 0) return ErrnoError(std::string(kItemsFile), errno);
  // Appending writes too: a second link would put the line into a file elsewhere.
  if (!S_ISREG(is.st_mode) || is.st_nlink != 1) return ErrOutside;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(items->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError(std::string(kItemsFile), n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens an upload's part file for writing. What the agent writes in a shared folder is
// either a file it has just made or a regular file with a single link reached without
// any link on the way: a second link would carry the bytes into a file elsewhere.
// A new upload (offset 0) loses nothing by starting over, so whatever holds the name
// is unlinked (a name, never a content: the other links of a hard-linked file keep
// theirs) and the part is made afresh with O_EXCL. A resumed upload must find the part
// its first chunk made; anything else there is refused. Checked on the descriptor,
// so nothing can be swapped in between.
Result<Fd> openPart(int dirFd, const std::string& part, bool fresh) {
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (fresh) {
    if (::unlinkat(dirFd, part.c_str(), 0) != 0 && errno != ENOENT) {
      return errno == EISDIR ? ErrBadRequest : ErrnoError("unlink " + part, errno);
    }
    flags |= O_CREAT | O_EXCL;
  }
  auto pf = OpenBeneath(dirFd, part, flags, 0644);
  if (!pf.ok()) {
    const Error& err = pf.error();
    if (HasErrno(err, ELOOP) || HasErrno(err, EXDEV)) return ErrOutside;
    // Nothing to resume, a FIFO, a directory, or a name taken again since the unlink.
    if (HasErrno(err, ENOENT) || HasErrno(err, ENXIO) || HasErrno(err, EISDIR) || HasErrno(err, EEXIST)) {
      return ErrBadRequest;
    }
    return err;
  }
  struct stat ps {};
  if (::fstat(pf->get(), &ps) != 0) return ErrnoError("fstat", errno);
  if (!S_ISREG(ps.st_mode)) return ErrBadRequest;
  if (ps.st_nlink != 1) return ErrOutside;
  return pf;
}

}  // namespace

Result<std::string> Server::Delete(const std::string& folderID, std::string_view rel) const {
  auto r = resolve(folderID, rel);
  if (!r.ok()) return r.error();
  if (r->folder->ReadOnly) return ErrReadOnly;
  if (r->rel.empty()) return ErrNotAllowed;
  if (S_ISLNK(r->st.st_mode)) return ErrOutside;
  if (!S_ISREG(r->st.st_mode) && !S_ISDIR(r->st.st_mode)) return ErrNotFound;
  const int root = r->root.get();

  const std::string trash(kTrashDir);
  struct stat ts {};
  if (::fstatat(root, trash.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(ts.st_mode)) return ErrOutside;
  const std::string stamp = core::LocalStamp(core::Time::Now(), "%Y-%m-%d_%H%M%S");
  if (::mkdirat(root, trash.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + trash, errno);
  auto tfd = OpenBeneath(root, trash, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!tfd.ok()) return ErrOutside;
  if (::mkdirat(tfd->get(), stamp.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + stamp, errno);
  auto bfd = OpenBeneath(tfd->get(), stamp, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!bfd.ok()) return ErrOutside;
  auto inside = handleInside(root, bfd->get());
  if (!inside.ok() || !*inside) return ErrOutside;
  // The trash is hidden by its name; there is no attribute to set. The folder's owner
  // empties it into the desktop trash later, so the owner may change both folders.
  struct stat rs {};
  if (::fstat(root, &rs) == 0) {
    LetOwnerManage(tfd->get(), rs.st_uid);
    LetOwnerManage(bfd->get(), rs.st_uid);
  }

  if (limits.afterResolve) limits.afterResolve(r->rel);
  // Named references, not a structured binding: lambdas below capture them.
  const auto parts = splitRel(r->rel);
  const std::string& parentRel = parts.first;
  const std::string& base = parts.second;
  auto pfd = OpenBeneath(root, parentRel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!pfd.ok()) return ErrNotFound;

  // Moving into the trash is a rename: a file with several links goes as any other,
  // since no content changes.
  std::string target = base;
  for (int n = 2;; ++n) {
    if (freeName(bfd->get(), target)) {
      auto move = [&] { return renameNoReplace(pfd->get(), base, bfd->get(), target); };
      Error err = move();
      if (err && HasErrno(err, EEXIST)) {
        target = fmt::format("{}_{}", n, base);
        continue;
      }
      if (err) err = retryDenied(r->abs, err, move);
      if (err) return err;
      break;
    }
    target = fmt::format("{}_{}", n, base);
  }

  // The batch's list is the only record on disk of where an item came from; an item
  // whose line cannot be written goes back to its place and the deletion fails.
  if (Error err = appendItemsLine(bfd->get(), target + "\t" + r->rel + "\n")) {
    if (Error back = renameNoReplace(bfd->get(), target, pfd->get(), base)) {
      core::Logf("kosz: {} zostaje w koszu bez wpisu na liście ({}; z powrotem: {})", r->rel, err, back);
    } else {
      (void)::unlinkat(tfd->get(), stamp.c_str(), AT_REMOVEDIR);  // only if nothing else is in it
      return err;
    }
  }
  return joinAbs(r->folder->Path, trash + "/" + stamp + "/" + target);
}

Result<Entry> Server::Rename(const std::string& folderID, std::string_view rel, std::string_view newName) const {
  const std::string name(core::TrimSpace(newName));
  if (!validName(name)) return ErrBadName;
  auto r = resolve(folderID, rel);
  if (!r.ok()) return r.error();
  if (r->folder->ReadOnly) return ErrReadOnly;
  if (r->rel.empty()) return ErrNotAllowed;
  if (S_ISLNK(r->st.st_mode)) return ErrOutside;
  if (!S_ISREG(r->st.st_mode) && !S_ISDIR(r->st.st_mode)) return ErrNotFound;

  if (limits.afterResolve) limits.afterResolve(r->rel);
  // Named references, not a structured binding: lambdas below capture them.
  const auto parts = splitRel(r->rel);
  const std::string& parentRel = parts.first;
  const std::string& base = parts.second;
  auto pfd = OpenBeneath(r->root.get(), parentRel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!pfd.ok()) return ErrNotFound;
  // Names are case-sensitive here: another spelling is another entry. A file with
  // several links may be renamed: a rename moves one name and no content, so the
  // other links see nothing of it.
  if (name != base) {
    struct stat st {};
    if (::fstatat(pfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ErrExists;
    auto move = [&] { return renameNoReplace(pfd->get(), base, pfd->get(), name); };
    Error err = move();
    if (err && HasErrno(err, EEXIST)) return ErrExists;
    if (err) err = retryDenied(r->abs, err, move);
    if (err) return err;
  }
  return entryOf(name, joinRel(parentRel, name), r->st);
}

void cleanStaleParts(int dirFd) {
  auto dir = OpenBeneath(dirFd, "", O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return;
  DIR* d = ::fdopendir(dir->get());
  if (d == nullptr) return;
  dir->release();
  const auto now = std::chrono::system_clock::now();
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    const std::string lower = lowerText(name);
    if (lower.size() < kPartSuffix.size() || !lower.ends_with(kPartSuffix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime > kStaleAfter) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

Result<Entry> Server::PutChunk(const std::string& folderID, std::string_view rel, std::string_view rawName,
                               int64_t offset, bool final, std::span<const uint8_t> data) const {
  const std::string name(core::TrimSpace(rawName));
  if (!validName(name) || lowerText(name).ends_with(kPartSuffix)) return ErrBadName;
  auto r = resolve(folderID, rel);
  if (!r.ok()) return r.error();
  if (r->folder->ReadOnly) return ErrReadOnly;
  if (!S_ISDIR(r->st.st_mode)) return ErrNotFound;
  if (offset < 0) return ErrBadRequest;

  if (limits.afterResolve) limits.afterResolve(r->rel);
  auto dir = OpenBeneath(r->root.get(), r->rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.ok()) return ErrNotFound;
  const int dfd = dir->get();

  const auto free = limits.freeBytes ? limits.freeBytes(dfd) : statvfsFree(dfd);
  if (free && *free < data.size() + limits.minFree) return ErrDiskFull;

  const std::string part = name + std::string(kPartSuffix);
  if (offset == 0) cleanStaleParts(dfd);
  auto pf = openPart(dfd, part, offset == 0);
  if (!pf.ok()) return pf.error();
  const int fd = pf->get();
  struct stat ps {};
  if (::fstat(fd, &ps) != 0) return ErrnoError("fstat", errno);
  if (ps.st_size < offset) return ErrBadRequest;
  if (ps.st_size > offset && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) return ErrnoError("truncate", errno);
  if (Error err = writeAll(fd, data, offset)) return err;
  if (!final) {
    if (::close(pf->release()) != 0) return ErrnoError("close", errno);
    return Entry{};
  }
  // Travels with the file through the rename below; best effort.
  (void)::fsetxattr(fd, kMarkerAttr, kMarkerValue.data(), kMarkerValue.size(), 0);

  const std::string ext = [&] {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
  }();
  const std::string stem = name.substr(0, name.size() - ext.size());
  // Renaming moves a name and changes no file's content, so it needs no link count:
  // what matters is that the name moved is still the part written above, which the
  // check after it confirms (the part stays open until then).
  std::string dest = name;
  for (int n = 2;; ++n) {
    if (freeName(dfd, dest)) {
      Error err = renameNoReplace(dfd, part, dfd, dest);
      if (!err) break;
      if (!HasErrno(err, EEXIST)) return err;
    }
    dest = fmt::format("{} ({}){}", stem, n, ext);
  }
  struct stat st {};
  if (::fstatat(dfd, dest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return ErrNotFound;
  if (st.st_dev != ps.st_dev || st.st_ino != ps.st_ino) return ErrNotFound;  // swapped after the write
  if (::close(pf->release()) != 0) return ErrnoError("close", errno);
  return entryOf(dest, joinRel(r->rel, dest), st);
}

}  // namespace qmh::filesrv
