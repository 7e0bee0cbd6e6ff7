// Which folders may be shared, on Linux: the locations refused with their reasons, the
// lexical form of a folder path, and the checks on disk.
#pragma once

#include <string>
#include <string_view>

#include "agent/sharerules.h"
#include "core/error.h"

namespace qmh::agent {

// The cleaned absolute form of a folder path from the tray: repeated slashes, "." and
// ".." resolved lexically. kInvalidFolder for a relative path, for one that begins with
// "//" (taken as a network path) and for one holding a NUL byte (the file system would
// see a shorter path than the one stored).
core::Result<std::string> cleanSharePath(std::string_view raw);

// True when the folder can be opened and read (an empty folder counts as readable).
bool canList(const std::string& path);

// The folder as the service sees it: kFolderAccess when the service may not reach or
// list it, kInvalidFolder when it is missing or no folder.
core::Error checkFolderOnDisk(const std::string& path);

}  // namespace qmh::agent
