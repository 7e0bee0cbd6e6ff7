/*
 * Reads and writes the state file. LoadStateFile opens the path, reads it whole with ReadAll and
 * hands the text to DecodeState. SaveStateFile passes EncodeState's text to
 * platform::WriteFileDurably. Every error is wrapped with the file's path.
 */
#include "statefile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace qmh::clouddev {

namespace {

// Reads in 64 KiB chunks until read returns 0 at end of file. A call interrupted by a signal is
// retried, and any other read error ends the loop.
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

}  // namespace

core::Result<std::optional<ServiceState>> LoadStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as a first start: success with no state. Every other open failure
    // is an error.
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
  // 0600: the file holds password hashes.
  if (auto err = platform::WriteFileDurably(path, EncodeState(s), 0600)) {
    return core::Error::Wrap("state file " + path, err);
  }
  return {};
}

}  // namespace qmh::clouddev
