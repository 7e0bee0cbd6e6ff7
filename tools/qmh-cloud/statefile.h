// The state file of -state: read once at start, written once at a clean stop. Written
// atomically and readable by the owner only, since it holds password hashes.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "state.h"

namespace qmh::clouddev {

// The state in `path`; nothing when there is no such file (a first start). A file that
// cannot be read or is no state is an error naming the file.
core::Result<std::optional<ServiceState>> LoadStateFile(const std::string& path);

// Replaces `path` with `s`: written to a temporary file beside it with mode 0600,
// flushed to disk and renamed over it, so a crash leaves the old file or the new one.
core::Error SaveStateFile(const std::string& path, const ServiceState& s);

}  // namespace qmh::clouddev
