#include "ui/asuser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qmh::ui {

namespace {

// A child the user stopped must not hold the helper for good.
constexpr int kAnswerSeconds = 30;

// The 32-bit id calls where the plain ones take 16-bit ids.
#ifdef SYS_setgroups32
constexpr long kSetGroups = SYS_setgroups32, kSetResGid = SYS_setresgid32, kSetResUid = SYS_setresuid32;
#else
constexpr long kSetGroups = SYS_setgroups, kSetResGid = SYS_setresgid, kSetResUid = SYS_setresuid;
#endif

// "/proc/self/fd/N" without the allocator, which a child forked from a threaded
// process may not touch.
void procFdPath(int fd, char (&out)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::size_t i = 0;
  for (; kPrefix[i] != '\0'; ++i) out[i] = kPrefix[i];
  while (n > 0) out[i++] = digits[--n];
  out[i] = '\0';
}

// The child: only system calls from here on. The ids are set straight through the
// kernel (one thread is left after fork, and glibc's wrappers would signal the others).
[[noreturn]] void serve(int sock, const UserCreds& who) {
  // Not dumpable: the user's own processes may not trace it for the root-opened
  // descriptors that pass through it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(127);
  if (sock > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(sock - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0U, 0U);
  if (::syscall(kSetGroups, who.groups.size(), who.groups.data()) != 0 ||
      ::syscall(kSetResGid, who.gid, who.gid, who.gid) != 0 || ::syscall(kSetResUid, who.uid, who.uid, who.uid) != 0) {
    ::_exit(127);
  }
  for (;;) {
    unsigned char mode = 0;
    iovec iov{&mode, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n == 0) ::_exit(0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(127);
    }
    int fd = -1;
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    unsigned char answer = EINVAL;
    if (fd >= 0 && (msg.msg_flags & MSG_CTRUNC) == 0) {
      // The descriptor's magic link names the inode itself; the check is the user's
      // (real ids, which are theirs now) on that inode alone.
      char path[32];
      procFdPath(fd, path);
      answer = ::faccessat(AT_FDCWD, path, mode, 0) == 0 ? 0 : static_cast<unsigned char>(errno == 0 ? EIO : errno);
    }
    if (fd >= 0) ::close(fd);
    if (::send(sock, &answer, 1, MSG_NOSIGNAL) != 1) ::_exit(127);
  }
}

}  // namespace

core::Result<UserCreds> LookupUser(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int r;
  while ((r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (r != 0 || found == nullptr) return core::Error::New(fmt::format("nieznany użytkownik {}", uid));
  UserCreds u{pw.pw_uid, pw.pw_gid, {}};
  int n = 16;
  for (;;) {
    u.groups.resize(static_cast<std::size_t>(n));
    const int want = n;
    if (::getgrouplist(pw.pw_name, u.gid, u.groups.data(), &n) >= 0) break;
    if (n <= want) n = want * 2;  // n was not updated: grow anyway
  }
  u.groups.resize(static_cast<std::size_t>(n));
  return u;
}

core::Result<AccessAs> AccessAs::Start(const UserCreds& who) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return core::ErrnoError("socketpair", errno);
  platform::Fd mine(sv[0]), theirs(sv[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return core::ErrnoError("fork", errno);
  if (pid == 0) serve(theirs.get(), who);
  theirs.reset();
  const timeval limit{kAnswerSeconds, 0};
  ::setsockopt(mine.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return AccessAs(std::move(mine), pid);
}

AccessAs::AccessAs(AccessAs&& o) noexcept : sock_(std::move(o.sock_)), pid_(o.pid_) { o.pid_ = -1; }

AccessAs::~AccessAs() {
  sock_.reset();
  if (pid_ <= 0) return;
  // Stopped by the user, it would never see the socket close.
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

core::Result<bool> AccessAs::May(int fd, int mode) {
  unsigned char m = static_cast<unsigned char>(mode);
  iovec iov{&m, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  while ((n = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n != 1) return core::ErrnoError("sprawdzenie dostępu użytkownika", n < 0 ? errno : EIO);
  unsigned char answer = 0;
  while ((n = ::recv(sock_.get(), &answer, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    const int err = n < 0 ? errno : EPIPE;
    // Out of step or stopped: no later answer could be trusted or waited for.
    sock_.reset();
    return core::ErrnoError("sprawdzenie dostępu użytkownika", err);
  }
  // A refusal by the kernel is an answer; anything else (EBADF, an fd the socket
  // would not carry) is not.
  if (answer == 0) return true;
  if (answer == EACCES || answer == EPERM || answer == EROFS || answer == ETXTBSY) return false;
  return core::ErrnoError("sprawdzenie dostępu użytkownika", answer);
}

}  // namespace qmh::ui
