// Opening a document for reading: regular files only, never through a final
// symbolic link, and never blocking on a FIFO or device.
#pragma once

#include <string>

namespace qmh::index::text {

// An owned file descriptor, closed on destruction; -1 when nothing is open.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& o) noexcept : fd_(o.Release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
};

// Opens `path` read-only when it is a regular file; otherwise (missing, a symbolic
// link, a FIFO, a device, a directory) the result is not open.
File OpenRegular(const std::string& path);

}  // namespace qmh::index::text
