// Opening below a directory descriptor so that nothing on the path can lead out of it:
// openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS (Linux 5.6).
// Every path a phone names is opened this way, relative to the shared folder's O_PATH
// descriptor, so swapping a directory for a link on disk cannot redirect an open.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unix_socket.h"

namespace qmh::filesrv {

using platform::Fd;

// Opens `rel` below `dirFd` (empty or "." is the directory itself). O_CLOEXEC is
// added. Errors carry the errno value (ELOOP for a link on the way, EXDEV for a path
// that would leave the directory).
core::Result<Fd> OpenBeneath(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

// The final path of an open descriptor, from /proc/self/fd.
core::Result<std::string> FdPath(int fd);

}  // namespace qmh::filesrv
