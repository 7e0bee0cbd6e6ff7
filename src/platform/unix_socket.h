// Local stream sockets: the agent's listener, the clients' connection, the caller's
// identity from the kernel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/context.h"
#include "core/error.h"

namespace qmh::platform {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Listens on `path`: creates its folder (0755), removes a stale socket that nobody
// answers on, refuses a path where another server answers ("potok zajęty: …"), and
// makes the socket 0666 so any local user can connect.
core::Result<Fd> ListenUnix(const std::string& path);
// Accepts one connection; fails once the listener is shut down.
core::Result<Fd> AcceptUnix(int listenFd);
// Connects to `path`.
core::Result<Fd> ConnectUnix(const std::string& path);

// The uid of the process at the other end of a connected socket (SO_PEERCRED).
core::Result<uid_t> PeerUid(int fd);
// The SID text of a uid: "S-1-5-18" for root, "S-1-22-1-<uid>" for others.
std::string SidForUid(uid_t uid);

// Sets the time a blocked send may wait before failing (SO_SNDTIMEO).
core::Error SetSendTimeout(int fd, int seconds);
// Writes all of `data` (a blocked write fails after the send time-out).
core::Error WriteAll(int fd, std::string_view data);

}  // namespace qmh::platform
