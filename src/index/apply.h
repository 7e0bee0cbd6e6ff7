// Bringing the rows of changed paths in step with the disk: after the watcher saw
// them change, or at once after a phone changed them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "index/debounce.h"
#include "index/scan.h"
#include "index/writer.h"

namespace qmh::index {

// A changed path as the index stores it: "/" between elements, without empty and "."
// elements. Nothing for a path that is empty or names a parent (".."), so that a path
// from outside never reaches beyond its shared folder.
std::optional<std::string> CleanRel(std::string_view rel);

// Looks at each path (clean, relative to `root`) on disk, until the stop signal fires:
// gone: its row and every row below it are deleted; a directory: rescanned (a subtree
// Scan); anything else: written as a single file. Paths that the skip rules hold for,
// or that lie inside a skipped directory, change nothing. Errors are logged per path
// ("spis: zmiana …") unless stopping. True when a subtree scan ran.
bool ApplyChanges(Writer& w, const ScanConfig& cfg, const core::Context& stop, const std::string& folder,
                  const std::string& root, const PathSet& paths);

}  // namespace qmh::index
