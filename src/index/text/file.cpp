#include "index/text/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qmh::index::text {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

int File::Release() { return std::exchange(fd_, -1); }

File OpenRegular(const std::string& path) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f.open()) return f;
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return File();
  // Regular files ignore O_NONBLOCK, but leave the descriptor in its usual mode.
  const int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return File();
  return f;
}

}  // namespace qmh::index::text
