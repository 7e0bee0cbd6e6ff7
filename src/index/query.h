// Reading file rows: the one routine behind search and listing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "index/db.h"
#include "index/records.h"

namespace qmh::index {

inline constexpr int64_t kDefaultLimit = 100;
inline constexpr int64_t kMaxLimit = 500;

// A page size: 1..kMaxLimit as given, anything else kDefaultLimit.
int64_t pageLimit(int64_t limit);

// Runs a statement whose result columns are folder, rel, name, cat, size, mtime and
// reads every row into a File. A row that cannot be read ends it with an error.
core::Result<std::vector<File>> query(Db& db, std::string_view sql, const std::vector<Arg>& args);
// The same, stopped when `ctx` ends: the statement is interrupted and ctx's error
// returned, so work for a requester that has gone ends with it.
core::Result<std::vector<File>> query(Db& db, const core::Context& ctx, std::string_view sql,
                                      const std::vector<Arg>& args);

// Reads one such row from a statement positioned on it.
core::Result<File> readFile(const Stmt& st);

}  // namespace qmh::index
