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

// The shared folder itself as an O_PATH directory, where every open beneath it starts.
// Links at and above the folder are followed: its place is the owner's choice.
core::Result<Fd> OpenFolder(const std::string& path);

// Opens the regular file `rel` below `dirFd` for reading, the one road by which the
// agent reads a file of a shared folder (file server, text extraction): OpenBeneath
// with O_NONBLOCK, so a FIFO cannot stall the open, then fstat on the descriptor; the
// descriptor is left blocking. ErrIsDir for a directory, ErrNotFound for any other
// entry that is not a regular file; failures of the open itself as OpenBeneath gives them.
core::Result<Fd> OpenFileBeneath(int dirFd, std::string_view rel);

// The final path of an open descriptor, from /proc/self/fd.
core::Result<std::string> FdPath(int fd);

}  // namespace qmh::filesrv
