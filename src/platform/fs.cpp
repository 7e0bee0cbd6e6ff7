#include "platform/fs.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qmh::platform {

core::Error MakeDirs(const std::string& dir, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) return core::ErrnoError(fmt::format("chmod {}", prefix), errno);
    } else if (errno != EEXIST) {
      return core::ErrnoError(fmt::format("mkdir {}", prefix), errno);
    }
  }
  return {};
}

std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const core::Error kNotRegularFile = core::Error::New("not a regular file");

core::Result<Fd> OpenRegular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return core::ErrnoError(fmt::format("open {}", path), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ErrnoError(fmt::format("fstat {}", path), errno);
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return core::ErrnoError(fmt::format("fcntl {}", path), errno);
  }
  return fd;
}

}  // namespace qmh::platform
