/*
 * Upkeep and summary queries over the files table. recategorize and purgeTrash repair rows and
 * drop any error, while counts and folderCounts group the rows and return the first error to the
 * caller.
 */
#include "index/store.h"

#include <sqlite3.h>

#include <utility>

#include "index/categories.h"

namespace qmh::index {

using core::Error;
using core::Result;

void recategorize(Db& db) {
  auto conn = db.Acquire();
  if (!conn.ok()) return;
  // Example: rows with ext "csv" and cat "text" give one move ("csv", "excel"), which the UPDATE
  // then applies to every row with that ext.
  std::vector<std::pair<std::string, std::string>> moves;  // (ext as stored, new category)
  {
    auto st = conn->Prepare("SELECT DISTINCT ext, cat FROM files");
    if (!st.ok()) return;
    for (;;) {
      auto row = st->Step();
      if (!row.ok() || !*row) break;
      // Rows with a NULL ext or cat are left as they are.
      if (st->ColumnType(0) == SQLITE_NULL || st->ColumnType(1) == SQLITE_NULL) continue;
      const std::string_view want = Category(st->Text(0));
      if (want != st->Text(1)) moves.emplace_back(std::string(st->Text(0)), std::string(want));
    }
  }
  // The updates run only after the block has destroyed the SELECT statement, so all reads finish
  // before any row is written.
  for (const auto& [ext, cat] : moves) {
    (void)conn->Run("UPDATE files SET cat=? WHERE ext=?", {Arg{cat}, Arg{ext}});
  }
}

// Both patterns match on lower(rel): the trash name anywhere in the path removes the trash and
// everything below it, while ".qmhpart" must end the path.
void purgeTrash(Db& db) {
  auto conn = db.Acquire();
  if (!conn.ok()) return;
  (void)conn->Run("DELETE FROM files WHERE lower(rel) LIKE '%.quillmere-kosz%' OR lower(rel) LIKE '%.qmhpart'");
}

Result<std::vector<CatCount>> counts(Db& db) {
  auto conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  // coalesce gives 0 bytes for a group whose sizes are all NULL.
  auto st = conn->Prepare("SELECT cat, count(*), coalesce(sum(size),0) FROM files GROUP BY cat ORDER BY count(*) DESC");
  if (!st.ok()) return st.error();
  std::vector<CatCount> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    // A NULL category is reported as an error rather than skipped.
    if (st->ColumnType(0) == SQLITE_NULL) return Error::New("spis: kategoria bez wartości");
    out.push_back(CatCount{std::string(st->Text(0)), st->Int(1), st->Int(2)});
  }
  return out;
}

Result<std::map<std::string, int64_t>> folderCounts(Db& db) {
  auto conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  auto st = conn->Prepare("SELECT folder, count(*) FROM files GROUP BY folder");
  if (!st.ok()) return st.error();
  std::map<std::string, int64_t> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    if (st->ColumnType(0) == SQLITE_NULL) return Error::New("spis: folder bez wartości");
    out[std::string(st->Text(0))] = st->Int(1);
  }
  return out;
}

}  // namespace qmh::index
