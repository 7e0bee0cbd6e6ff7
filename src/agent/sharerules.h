// The locations that may never be shared, on Linux, with their reasons. Standalone, so
// the tray's elevated grant helper applies the same rules as the agent.
#pragma once

#include <string>
#include <string_view>

namespace qmh::agent {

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

}  // namespace qmh::agent
