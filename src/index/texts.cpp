/*
 * Lists the files whose extracted text is missing or out of date, and stores new text for a file.
 * pendingTexts returns files in the text-bearing categories that have no texts record, or whose
 * record's mtime differs from the file's. storeText replaces the file's full-text row and records
 * the mtime in one transaction, so once committed the file drops out of the pending list until its
 * mtime changes.
 */
#include "index/texts.h"

#include <sqlite3.h>

namespace qmh::index {

namespace {

// The LEFT JOIN leaves t.id NULL for files never processed, and comparing mtimes catches files
// changed since. The count comes from LIMIT.
constexpr std::string_view kPendingSQL =
    "SELECT f.id, f.folder, f.rel, f.ext, f.size, f.mtime FROM files f LEFT JOIN texts t ON t.id=f.id\n"
    "\t\tWHERE f.cat IN ('pdf','word','excel','slides','text') AND (t.id IS NULL OR t.mtime<>f.mtime) LIMIT ?";

// Whitespace-only text counts as blank and gets no full-text row.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

// Rows whose folder, rel or ext column is not text are skipped without error, so fewer than `n`
// jobs may come back even when more files are pending.
core::Result<std::vector<TextJob>> pendingTexts(Db& db, int n) {
  auto conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  auto st = conn->Prepare(kPendingSQL);
  if (!st.ok()) return st.error();
  if (auto err = st->Bind({int64_t{n}})) return err;
  std::vector<TextJob> jobs;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    if (st->ColumnType(1) != SQLITE_TEXT || st->ColumnType(2) != SQLITE_TEXT || st->ColumnType(3) != SQLITE_TEXT) {
      continue;
    }
    jobs.push_back({st->Int(0), std::string(st->Text(1)), std::string(st->Text(2)), std::string(st->Text(3)),
                    st->Int(4), st->Int(5)});
  }
  return jobs;
}

void storeText(Db& db, std::mutex& wmu, int64_t id, int64_t mtime, std::string_view text) {
  // The caller's mutex is held for the whole transaction, keeping writers from interleaving.
  std::lock_guard lk(wmu);
  auto conn = db.Acquire();
  if (!conn.ok()) return;
  // One transaction, so the words and the record that says they are current land together.
  auto tx = Tx::Begin(*conn);
  if (!tx.ok()) return;
  // Any failing statement returns before Commit. Blank text still records the mtime, so the file
  // is not offered again.
  if (conn->Run("DELETE FROM texts_fts WHERE rowid=?", {id})) return;
  if (!blank(text)) {
    if (conn->Run("INSERT INTO texts_fts(rowid, body) VALUES(?,?)", {id, std::string(text)})) return;
  }
  if (conn->Run("INSERT OR REPLACE INTO texts(id, mtime) VALUES(?,?)", {id, mtime})) return;
  (void)tx->Commit();
}

}  // namespace qmh::index
