// Small file-system helpers shared by the platform layer and the agent.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "platform/unix_socket.h"

namespace qmh::platform {

// Creates every missing folder of `dir` (like mkdir -p). Folders made here get exactly
// `mode`, whatever the umask; folders that exist are left as they are.
core::Error MakeDirs(const std::string& dir, mode_t mode);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string ParentDir(const std::string& path);

// Replaces the file at `path` with `text` so that a crash leaves either the old or the
// new file: written to `path` + ".tmp" (never through a link planted there, with `mode`
// whatever a leftover had), flushed, renamed over `path`, and the folder flushed. A
// failure leaves no temporary file behind.
core::Error WriteFileDurably(const std::string& path, std::string_view text, mode_t mode);

// What OpenRegular answers for a folder, FIFO, device or socket.
extern const core::Error kNotRegularFile;

// Opens `path` read-only when it is a regular file, never through a final symbolic
// link and never waiting: opening a FIFO blocks until a writer comes, which would stall
// a reader of outside files for good. The descriptor is left in blocking mode.
core::Result<Fd> OpenRegular(const std::string& path);

}  // namespace qmh::platform
