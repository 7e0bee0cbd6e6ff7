/*
 * Provides file-system helpers: creating a chain of folders with an exact mode, replacing a file
 * durably through a temporary file, finding a path's folder, and opening a path only when it is a
 * regular file. WriteFileDurably uses writeAll to write, then flushes, renames, and finally asks
 * syncDir to flush the folder that ParentDir names.
 */
#include "platform/fs.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qmh::platform {

core::Error MakeDirs(const std::string& dir, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts at pos + 1, so a leading '/' is passed over. Once no separator remains,
    // find gives npos and substr takes the whole path, which ends the loop. Example "/a/b": the
    // prefixes are "/a", then "/a/b".
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    // An empty dir yields only the empty prefix, so nothing is made.
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir applies the umask to mode, so chmod restores the full mode, but only on folders
      // created here.
      if (::chmod(prefix.c_str(), mode) != 0) return core::ErrnoError(fmt::format("chmod {}", prefix), errno);
    } else if (errno != EEXIST) {
      return core::ErrnoError(fmt::format("mkdir {}", prefix), errno);
    }
  }
  return {};
}

namespace {

// write may take fewer bytes than offered, so it loops on the rest and retries after EINTR.
core::Error writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::ErrnoError("write", errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens the folder itself so fsync flushes its entries. An fsync error is kept while the
// descriptor is still closed.
core::Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::ErrnoError("open " + dir, errno);
  core::Error err;
  if (::fsync(fd) != 0) err = core::ErrnoError("fsync " + dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

core::Error WriteFileDurably(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return core::ErrnoError("open " + tmp, errno);
  core::Error err;
  // A leftover temporary file keeps its old mode through O_TRUNC.
  if (::fchmod(fd, mode) != 0) err = core::ErrnoError("chmod " + tmp, errno);
  if (!err) err = writeAll(fd, text);
  // Without the flush a crash after the rename can leave an empty file.
  if (!err && ::fsync(fd) != 0) err = core::ErrnoError("fsync " + tmp, errno);
  // close always runs, even after an earlier error; its own failure is reported only when nothing
  // failed before.
  if (::close(fd) != 0 && !err) err = core::ErrnoError("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = core::ErrnoError("rename " + tmp, errno);
  // A failed rename also lands here, so path keeps its old content.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename survives a crash only once the folder is flushed too.
  return syncDir(ParentDir(path));
}

// The last slash counts even when trailing: "/a/b/" gives "/a/b".
std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const core::Error kNotRegularFile = core::Error::New("not a regular file");

core::Result<Fd> OpenRegular(const std::string& path) {
  // With O_NOFOLLOW a final link makes open fail with an errno error, not kNotRegularFile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return core::ErrnoError(fmt::format("open {}", path), errno);
  struct stat st {};
  // fstat on the descriptor checks the object actually opened, not whatever the path names later.
  if (::fstat(fd.get(), &st) != 0) return core::ErrnoError(fmt::format("fstat {}", path), errno);
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Only O_NONBLOCK is cleared, so later reads block normally; the other status flags stay.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return core::ErrnoError(fmt::format("fcntl {}", path), errno);
  }
  return fd;
}

}  // namespace qmh::platform
