/*
 * Implements the two Source readers: FdSource preads a descriptor within the size taken at
 * construction, and MemorySource copies from a span.
 */
#include "thumb/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qmh::thumb {

FdSource::FdSource(int fd) : fd_(fd) {
  struct stat st {};
  // A failed fstat or a size of zero or less leaves size_ at 0, so every ReadAt returns 0.
  if (fstat(fd, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

core::Result<std::size_t> FdSource::ReadAt(uint64_t off, std::span<uint8_t> buf) {
  if (off >= size_) return std::size_t{0};
  // Clamped to the size at open, so bytes added later are never read.
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), size_ - off));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(fd_, buf.data() + got, want - got, static_cast<off_t>(off + got));
    if (n < 0) {
      // Interrupted by a signal; the read is retried.
      if (errno == EINTR) continue;
      return core::ErrnoError("pread", errno);
    }
    if (n == 0) break;  // shrunk since it was opened
    got += static_cast<std::size_t>(n);
  }
  return got;
}

core::Result<std::size_t> MemorySource::ReadAt(uint64_t off, std::span<uint8_t> buf) {
  if (off >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - static_cast<std::size_t>(off));
  std::memcpy(buf.data(), bytes_.data() + off, n);
  return n;
}

}  // namespace qmh::thumb
