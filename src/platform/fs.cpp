#include "platform/fs.h"

#include <fmt/format.h>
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

}  // namespace qmh::platform
