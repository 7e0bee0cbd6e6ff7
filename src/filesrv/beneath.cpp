/*
 * Opens paths confined to a directory descriptor through the Linux openat2 call. OpenFolder gives
 * the O_PATH anchor, and OpenBeneath resolves a relative path under it. OpenFileBeneath adds the
 * regular-file checks, and FdPath reads back where a descriptor ended up.
 */
#include "filesrv/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "filesrv/errors.h"

namespace qmh::filesrv {

core::Result<Fd> OpenBeneath(int dirFd, std::string_view rel, int flags, mode_t mode) {
  // openat2 needs a non-empty path; the empty name stands for the directory itself.
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so a mode given without
  // them is dropped.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: the kernel saw a concurrent rename and could not vouch for the walk.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN is retried at most 16 more times and EINTR without limit; any other failure is
    // returned with its errno.
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR) continue;
    return core::ErrnoError("openat2", errno);
  }
}

core::Result<Fd> OpenFolder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::ErrnoError("open", errno);
  return fd;
}

core::Result<Fd> OpenFileBeneath(int dirFd, std::string_view rel) {
  auto fd = OpenBeneath(dirFd, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::ErrnoError("fstat", errno);
  if (S_ISDIR(st.st_mode)) return ErrIsDir;
  if (!S_ISREG(st.st_mode)) return ErrNotFound;
  // Regular files never block; reads should not see EAGAIN from a leftover flag.
  const int fl = ::fcntl(fd->get(), F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags read back by F_GETFL are kept.
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return core::ErrnoError("fcntl", errno);
  return fd;
}

core::Result<std::string> FdPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return core::ErrnoError("readlink", errno);
  // readlink adds no terminator, so a result that fills the whole buffer may have been cut and
  // counts as too long.
  if (static_cast<std::size_t>(n) >= buf.size()) return core::ErrnoError("readlink", ENAMETOOLONG);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace qmh::filesrv
