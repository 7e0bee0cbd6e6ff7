#include "platform/unix_socket.h"

#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qmh::platform {
namespace {

using core::Error;
using core::Result;

constexpr int kBacklog = 64;

Result<sockaddr_un> MakeAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return Error::New("pusta ścieżka gniazda");
  if (path.find('\0') != std::string::npos) return Error::New("ścieżka gniazda zawiera znak NUL");
  // One byte stays for the terminating NUL the kernel expects for path names.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error::New(fmt::format("ścieżka gniazda za długa ({} bajtów, najwyżej {}): {}",
                                  path.size(), sizeof(addr.sun_path) - 1, path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<Fd> NewSocket(int extraFlags = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
  if (fd < 0) return core::ErrnoError("socket", errno);
  return Fd(fd);
}



Error ConnectRetrying(int fd, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
    if (errno != EINTR) return core::ErrnoError("connect", errno);
  }
}

// Whatever sits at `path` must not be in the way of a new listener: a socket nobody
// answers on is removed; a live one, or anything that is not a socket, is an error.
Error ClearStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::ErrnoError(fmt::format("lstat {}", path), errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Error::New(fmt::format("{} istnieje i nie jest gniazdem", path));
  }
  // Non-blocking, so a live server with a full backlog answers EAGAIN instead of
  // holding us up; that still means someone listens.
  auto probe = NewSocket(SOCK_NONBLOCK);
  if (!probe) return probe.error();
  int err = 0;
  if (::connect(probe->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
  if (err == 0 || err == EAGAIN || err == EINPROGRESS || err == EINTR) {
    return Error::New(fmt::format("potok zajęty: {}", path));
  }
  if (err != ECONNREFUSED) return core::ErrnoError(fmt::format("connect {}", path), err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::ErrnoError(fmt::format("unlink {}", path), errno);
  }
  return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  // No retry on EINTR: Linux releases the descriptor even then.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<Fd> ListenUnix(const std::string& path) {
  auto addr = MakeAddress(path);
  if (!addr) return addr.error();
  // Folders made here are 0755 so every local user can reach the socket.
  if (Error e = MakeDirs(ParentDir(path), 0755)) return e;
  if (Error e = ClearStaleSocket(path, *addr)) return e;

  auto fd = NewSocket();
  if (!fd) return fd.error();
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Another server won the race between the check above and this bind.
    if (errno == EADDRINUSE) return Error::New(fmt::format("potok zajęty: {}", path));
    return core::ErrnoError(fmt::format("bind {}", path), errno);
  }
  // Connecting needs write permission on the socket file; any local user may connect.
  if (::chmod(path.c_str(), 0666) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return core::ErrnoError(fmt::format("chmod {}", path), err);
  }
  if (::listen(fd->get(), kBacklog) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return core::ErrnoError(fmt::format("listen {}", path), err);
  }
  return std::move(fd).value();
}

Result<Fd> AcceptUnix(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    // A client that gave up before we got to it is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // shutdown() on a listening socket makes accept fail with EINVAL.
    if (errno == EINVAL) return Error::New("nasłuch gniazda zamknięty");
    return core::ErrnoError("accept", errno);
  }
}

Result<Fd> ConnectUnix(const std::string& path) {
  auto addr = MakeAddress(path);
  if (!addr) return addr.error();
  auto fd = NewSocket();
  if (!fd) return fd.error();
  if (Error e = ConnectRetrying(fd->get(), *addr)) {
    return Error::Wrap(fmt::format("połączenie z {}", path), e);
  }
  return std::move(fd).value();
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::ErrnoError("getsockopt SO_PEERCRED", errno);
  }
  if (len != sizeof cred) return Error::New("SO_PEERCRED: niepełne dane");
  return cred.uid;
}

std::string SidForUid(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return fmt::format("S-1-22-1-{}", uid);
}

Error SetSendTimeout(int fd, int seconds) {
  if (seconds < 0) return Error::New("ujemny czas oczekiwania na wysłanie");
  timeval tv{};
  tv.tv_sec = seconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return core::ErrnoError("setsockopt SO_SNDTIMEO", errno);
  }
  return {};
}

Error WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // MSG_NOSIGNAL: a vanished peer is an EPIPE error, not a SIGPIPE that ends the process.
    const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return core::ErrnoError("send: przekroczono czas oczekiwania", errno);
      }
      return core::ErrnoError("send", errno);
    }
    if (n == 0) return Error::New("send: nic nie wysłano");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qmh::platform
