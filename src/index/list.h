// Listing by category and folder, newest first, a page at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/db.h"
#include "index/records.h"

namespace qmh::index {

// A statement and its values. Caller text only ever travels as bound values.
struct ListQuery {
  std::string sql;
  std::vector<Arg> args;
};

// `cats`: comma-separated category keys (blanks around each are ignored), empty for
// all; `folder`: a folder ID, empty for all; the limit as pageLimit; a negative
// offset counts as 0.
ListQuery listQuery(std::string_view cats, std::string_view folder, int64_t offset, int64_t limit);

core::Result<std::vector<File>> list(Db& db, std::string_view cats, std::string_view folder, int64_t offset,
                                     int64_t limit);

}  // namespace qmh::index
