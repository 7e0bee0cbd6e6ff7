// Small file-system helpers shared by the platform layer and the agent.
#pragma once

#include <string>
#include <sys/types.h>

#include "core/error.h"

namespace qmh::platform {

// Creates every missing folder of `dir` (like mkdir -p). Folders made here get exactly
// `mode`, whatever the umask; folders that exist are left as they are.
core::Error MakeDirs(const std::string& dir, mode_t mode);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string ParentDir(const std::string& path);

}  // namespace qmh::platform
