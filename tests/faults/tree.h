// Fingerprints of a shared folder's files, to tell after a crash whether any content
// was lost or damaged: by content, since a phone's delete moves a file into the trash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmh::faults {

struct FileSum {
  std::string sha256;  // raw digest
  uint64_t size = 0;
};

// SHA-256 of the whole file, or of its first `limit` bytes; empty when it cannot be read.
std::string Sha256File(const std::string& path, uint64_t limit = UINT64_MAX);

// Every regular file below `root` by its relative path. Unfinished uploads (".qmhpart",
// any letter case) and the trash's own list of items are left out: both are the
// program's working files, not the user's.
std::map<std::string, FileSum> Snapshot(const std::string& root);

// The files of `before` whose content appears in `after` fewer times than it did
// (their paths), i.e. content that was lost or damaged.
std::vector<std::string> Lost(const std::map<std::string, FileSum>& before, const std::map<std::string, FileSum>& after);

// True when the file at `part` holds exactly the first bytes of the file at `whole`.
bool IsPrefixOf(const std::string& part, const std::string& whole);

}  // namespace qmh::faults
