#include "statefile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qmh::clouddev {

namespace {

core::Error WriteAll(int fd, std::string_view text) {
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

core::Result<std::string> ReadAll(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::ErrnoError("read", errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` to the open temporary file and makes it durable before the rename.
core::Error FillTemp(int fd, std::string_view text) {
  if (::fchmod(fd, 0600) != 0) return core::ErrnoError("chmod", errno);
  if (auto err = WriteAll(fd, text)) return err;
  if (::fsync(fd) != 0) return core::ErrnoError("fsync", errno);
  return {};
}

}  // namespace

core::Result<std::optional<ServiceState>> LoadStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ServiceState>();
    return core::Error::Wrap("state file " + path, core::ErrnoError("open", errno));
  }
  auto text = ReadAll(fd);
  ::close(fd);
  if (!text.ok()) return core::Error::Wrap("state file " + path, text.error());
  auto s = DecodeState(*text);
  if (!s.ok()) return core::Error::Wrap("state file " + path, s.error());
  return std::optional<ServiceState>(std::move(*s));
}

core::Error SaveStateFile(const std::string& path, const ServiceState& s) {
  const std::string text = EncodeState(s);
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Error::Wrap("state file " + path, core::ErrnoError("create " + tmp, errno));
  core::Error err = FillTemp(fd, text);
  if (::close(fd) != 0 && err.ok()) err = core::ErrnoError("close", errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = core::ErrnoError("rename", errno);
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return core::Error::Wrap("state file " + path, err);
  }
  // The rename itself survives a crash only once the folder is flushed too.
  const std::string dir = DirOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return core::Error::Wrap("state file " + path, core::ErrnoError("open " + dir, errno));
  const bool synced = ::fsync(dfd) == 0;
  const int syncErr = errno;
  ::close(dfd);
  if (!synced) return core::Error::Wrap("state file " + path, core::ErrnoError("fsync " + dir, syncErr));
  return {};
}

}  // namespace qmh::clouddev
