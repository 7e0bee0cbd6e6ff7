// The path walk both the folder-access grants and the desktop-trash sweep rely on: from
// a shared folder down to a path inside it, no element may be a symbolic link, so a
// change the tray makes for a phone's item never lands outside the shared folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::ui {

// "niebezpieczna ścieżka": a safety check refused the path; nothing was changed.
extern const core::Error kUnsafePath;

// Whether `path` lies inside `dir` or is `dir` itself (both cleaned, exact letter case).
bool UnderDir(std::string_view dir, std::string_view path);

// Walks from `root` to `path` element by element without following links: the path
// must lie in or at `root`, and neither the root nor any element below it may be a
// symbolic link (kUnsafePath). An element that does not exist ends the walk with
// success when `missingAllowed`, else with its error.
core::Error PlainPath(const std::string& root, const std::string& path, bool missingAllowed);

}  // namespace qmh::ui
