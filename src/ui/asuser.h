// Access questions the kernel answers as another user. The elevated grant helper runs
// as root for whoever the session's process is: before it opens something to the
// service it asks whether that user could reach it themselves.
#pragma once

#include <sys/types.h>

#include <vector>

#include "core/error.h"
#include "platform/unix_socket.h"

namespace qmh::ui {

// What the kernel judges a user's access by.
struct UserCreds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every supplementary group, gid included
};

// From the user database; an error for a uid it does not know.
core::Result<UserCreds> LookupUser(uid_t uid);

// A child process that took on the user's uid, gid and groups (losing every capability
// with them) and answers for descriptors handed to it over a socket: the check is the
// kernel's own (ACLs, groups, security modules) on the very inode the caller holds, not
// on a name looked up again.
class AccessAs {
 public:
  static core::Result<AccessAs> Start(const UserCreds& who);
  AccessAs(AccessAs&& o) noexcept;
  AccessAs& operator=(AccessAs&&) = delete;
  ~AccessAs();

  // Whether the user may access what `fd` refers to (O_PATH too) with `mode`, R_OK,
  // W_OK and X_OK combined; an error when the child no longer answers, and for every
  // question after one it did not answer in time.
  core::Result<bool> May(int fd, int mode);

 private:
  AccessAs(platform::Fd sock, pid_t pid) : sock_(std::move(sock)), pid_(pid) {}
  platform::Fd sock_;
  pid_t pid_ = -1;
};

}  // namespace qmh::ui
