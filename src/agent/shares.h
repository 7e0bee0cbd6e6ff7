// Which folders may be shared, on Linux: the locations refused with their reasons, the
// lexical form of a folder path, and the checks on disk.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::agent {

// The cleaned absolute form of a folder path from the tray: repeated slashes, "." and
// ".." resolved lexically. kInvalidFolder for a relative path, for one that begins with
// "//" (taken as a network path) and for one holding a NUL byte (the file system would
// see a shorter path than the one stored).
core::Result<std::string> cleanSharePath(std::string_view raw);

// Why `path` may not be shared, or "" when it may. `path` and `dataDir` are clean
// absolute paths; comparisons are exact (Linux file names are case-sensitive) and a
// path is below D when it is D or starts with D + "/".
//   "/"                                            "cały dysk systemowy"
//   /bin /boot /dev /etc /lib /lib32 /lib64 /libx32 /opt /proc /run /sbin /sys /usr
//   /var and anything below them (except below /run/media)   that directory
//   the agent's data folder and below              "dane programu"
//   an element ".config", ".local" or ".cache"     "AppData"
//   /home, a folder directly in /home, /root       "profil użytkownika"
std::string forbiddenShare(std::string_view path, std::string_view dataDir);

// True when the folder can be opened and read (an empty folder counts as readable).
bool canList(const std::string& path);

// The folder as the service sees it: kFolderAccess when the service may not reach or
// list it, kInvalidFolder when it is missing or no folder.
core::Error checkFolderOnDisk(const std::string& path);

}  // namespace qmh::agent
