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
  if (!S_ISREG(is.st_mode)) return ErrOutside;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(items->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError(std::string(kItemsFile), n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
  // Names are case-sensitive here: another spelling is another entry.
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
  // Never truncated or written before it is known to be a plain file of ours.
  auto pf = OpenBeneath(dfd, part, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (!pf.ok()) return pf.error();
  const int fd = pf->get();
  struct stat ps {};
  if (::fstat(fd, &ps) != 0) return ErrnoError("fstat", errno);
  if (!S_ISREG(ps.st_mode)) return ErrBadRequest;
  if (offset == 0) {
    if (::ftruncate(fd, 0) != 0) return ErrnoError("truncate", errno);
  } else {
    if (ps.st_size < offset) return ErrBadRequest;
    if (ps.st_size > offset && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) return ErrnoError("truncate", errno);
  }
  if (Error err = writeAll(fd, data, offset)) return err;
  if (final) {
    // Travels with the file through the rename below; best effort.
    (void)::fsetxattr(fd, kMarkerAttr, kMarkerValue.data(), kMarkerValue.size(), 0);
  }
  if (::close(pf->release()) != 0) return ErrnoError("close", errno);
  if (!final) return Entry{};

  const std::string ext = [&] {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
  }();
  const std::string stem = name.substr(0, name.size() - ext.size());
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
  return entryOf(dest, joinRel(r->rel, dest), st);
}

}  // namespace qmh::filesrv
