// Walking a shared folder's tree as the index sees it: depth-first, each directory's
// entries in lexical order, links never followed, skipped entries left out with
// everything below them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace qmh::index {

// A regular file met by a walk.
struct Found {
  std::string rel;         // from the shared folder, "/" between elements
  std::size_t nameAt = 0;  // where the file's own name begins in rel
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds since 1970-01-01 UTC

  std::string_view name() const { return std::string_view(rel).substr(nameAt); }
};

// Called for each file; an error ends the walk with it.
using FoundFn = std::function<core::Error(Found&& f)>;

// Walks the directory `rel` of the shared folder `root` ("" for the folder itself).
// `rel` must be clean (no "", "." or ".." elements); it is reached from `root`
// without following any link, and is itself neither tested nor reported. What cannot
// be opened or read is passed over (a directory with its whole subtree), so a start
// that cannot be opened yields nothing. Entries that Skip holds for are left out.
// Before each entry the stop signal is looked at; once it has fired the walk ends
// with its error.
core::Error Walk(const core::Context& stop, const std::string& root, std::string_view rel, const FoundFn& onFile);

}  // namespace qmh::index
