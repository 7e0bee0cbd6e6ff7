// The path walk the folder-access grants and the desktop-trash sweep rely on: a path
// is opened from "/" (or from a folder already open) one element at a time and no
// element may be a symbolic link, so what is reached lies where its name says. The
// changes are then made through the descriptors, so a name swapped for a link after
// the walk cannot redirect them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/unix_socket.h"

namespace qmh::ui {

// "niebezpieczna ścieżka": a safety check refused the path; nothing was changed.
extern const core::Error kUnsafePath;

// Whether `path` lies inside `dir` or is `dir` itself (both cleaned, exact letter case).
bool UnderDir(std::string_view dir, std::string_view path);

// An absolute path opened with no link anywhere on it.
struct PlainChain {
  std::string path;                 // cleaned; what `item` really is
  std::vector<platform::Fd> above;  // O_PATH: "/" first, the item's parent last
  platform::Fd item;                // opened with the caller's flags
};

// Opens `path` (absolute; cleaned here) from "/" element by element: every directory
// on the way is kept as it was reached, so each is the real parent of the next. Any
// element that is a symbolic link refuses the path (kUnsafePath); a missing one fails
// with its errno (core::Errno ENOENT).
core::Result<PlainChain> OpenPlainChain(const std::string& path, int flags);

// Opens `rel` (relative, cleaned; "" is `dir` again) below the open directory `dir` the
// same way: no link anywhere, never above `dir`.
core::Result<platform::Fd> OpenPlainBelow(int dir, std::string_view rel, int flags);

}  // namespace qmh::ui
