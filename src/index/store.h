// Upkeep and summary queries of the index database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "index/db.h"
#include "index/records.h"

namespace qmh::index {

// Moves rows whose stored category no longer matches the category table (after the
// table changed between versions). Errors are passed over.
void recategorize(Db& db);

// Deletes rows inside the program's hidden trash and of unfinished uploads, which
// earlier versions may have indexed. Errors are passed over.
void purgeTrash(Db& db);

// Files and bytes per category, most files first.
core::Result<std::vector<CatCount>> counts(Db& db);

// Files per shared-folder ID.
core::Result<std::map<std::string, int64_t>> folderCounts(Db& db);

}  // namespace qmh::index
