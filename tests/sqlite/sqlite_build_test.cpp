// The pinned SQLite is the one linked in, with what the file index needs: FTS5 with
// deletable contentless tables and the diacritics-folding tokenizer.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The table below needs the contentless_delete option, so a header older than 3.43 stops the build
// here instead of failing at runtime.
static_assert(SQLITE_VERSION_NUMBER >= 3043000, "contentless_delete needs SQLite 3.43 or later");

namespace {

// Runs one MATCH query against table t and returns the rowids in ascending order, so results
// compare directly with an expected vector.
std::vector<long long> matches(sqlite3* db, const char* query) {
  std::vector<long long> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, query, -1, SQLITE_STATIC);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return out;
}

TEST(SqliteBuild, VersionAndFts5) {
  // Comparing the runtime number with the compile-time header number shows the headers match the
  // library actually loaded.
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);  // not the system's copy
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_FTS5"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING fts5(body, content='', contentless_delete=1,"
                         " tokenize='unicode61 remove_diacritics 2');"
                         "INSERT INTO t(rowid, body) VALUES (1, 'Żółta łódź Zoltána'), (2, 'zolik w Gdańsku');",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  // The prefix matches both rows once diacritics are folded: "Żółta" becomes "zolta" in row 1, and
  // row 2 holds "zolik".
  EXPECT_EQ(matches(db, "zol*"), (std::vector<long long>{1, 2}));
  EXPECT_EQ(matches(db, "zoltana"), (std::vector<long long>{1}));  // á folded to a
  // A contentless table accepts deleting by rowid only because contentless_delete=1 was set;
  // afterwards "zol*" finds only row 2.
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM t WHERE rowid = 1", nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  EXPECT_EQ(matches(db, "zol*"), (std::vector<long long>{2}));
  sqlite3_close(db);
}

}  // namespace
