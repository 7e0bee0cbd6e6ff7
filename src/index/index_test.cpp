/*
 * Exercises Index through testing::TempIndex. It checks that Open sets WAL mode and creates
 * exactly the expected tables, indexes and triggers, and that rows and texts survive a reopen.
 * Deleting files rows must also empty texts and both full-text searches. Close must empty the log,
 * be repeatable and make later reads fail. Open must fail with a message on a missing directory, a
 * non-database file and a directory, and counts must reach callers through the index.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "index/testing.h"

namespace qmh::index {
namespace {

constexpr const char* kF = "11111111-1111-4111-8111-111111111111";

// Returns the first column of the first row, or "error: …" or "no row", so a failure shows up in
// the comparison itself.
std::string pragma(Db& db, const std::string& sql) {
  auto c = db.Acquire();
  if (!c.ok()) return "error: " + c.error().text();
  auto st = c->Prepare(sql);
  if (!st.ok()) return "error: " + st.error().text();
  if (!st->Step().value_or(false)) return "no row";
  return std::string(st->Text(0));
}

TEST(Index, OpenMakesTheSchemaInWalMode) {
  testing::TempIndex t;
  ASSERT_TRUE(t.idx) << t.error.text();
  EXPECT_EQ(pragma(t.idx->db(), "PRAGMA journal_mode"), "wal");
  // Internal sqlite_ objects and full-text shadow tables are left out, so only the schema's own
  // objects are compared.
  EXPECT_EQ(pragma(t.idx->db(),
                   "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type IN "
                   "('table','index','trigger') AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%fts_%' ORDER BY name)"),
            "files files_ad files_ad_text files_ai files_au files_cat files_folder_mtime files_fts texts texts_fts");
}

TEST(Index, RowsSurviveReopenAndDeletesReachFullText) {
  testing::TempIndex t;
  ASSERT_TRUE(t.idx) << t.error.text();
  auto ids = testing::insert(t.idx->db(), {{kF, "Zdjęcia/morze.jpg", 1, 1}, {kF, "list.pdf", 1, 1}});
  ASSERT_TRUE(ids.ok());
  ASSERT_FALSE(testing::putText(t.idx->db(), (*ids)[1], "Szanowni Państwo"));
  t.reopen();
  ASSERT_TRUE(t.idx) << t.error.text();
  EXPECT_EQ(t.idx->Search("morze", 10).size(), 1u);
  EXPECT_EQ(t.idx->Search("panstwo", 10).size(), 1u);
  {
    auto c = t.idx->db().Acquire();
    ASSERT_TRUE(c.ok());
    // Deletes files rows directly; the checks below require that their words and texts go with
    // them.
    ASSERT_FALSE(c->Run("DELETE FROM files"));
  }
  EXPECT_TRUE(t.idx->Search("morze", 10).empty());
  EXPECT_TRUE(t.idx->Search("panstwo", 10).empty());
  EXPECT_EQ(pragma(t.idx->db(), "SELECT count(*) FROM texts"), "0");
}

TEST(Index, CloseEmptiesTheLogAndIsIdempotent) {
  testing::TempIndex t;
  ASSERT_TRUE(t.idx) << t.error.text();
  std::vector<testing::Row> rows;
  // 200 rows so the log certainly has content before Close.
  for (int i = 0; i < 200; ++i) rows.push_back({kF, "f" + std::to_string(i) + ".txt", 1, i});
  ASSERT_TRUE(testing::insert(t.idx->db(), rows).ok());
  const std::string wal = t.dbPath() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  EXPECT_FALSE(t.idx->Close());
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_FALSE(t.idx->Close());
  // After Close every read fails.
  EXPECT_FALSE(t.idx->Counts().ok());
  EXPECT_FALSE(t.idx->FolderCounts().ok());
}

TEST(Index, OpenFailures) {
  testing::TempDir dir;
  {
    // 8192 bytes of text that cannot be a database.
    std::ofstream(dir.at("garbage.db"), std::ios::binary) << std::string(8192, 'x');
  }
  std::filesystem::create_directory(dir.at("adir"));
  const std::string cases[] = {dir.at("missing/index.db"), dir.at("garbage.db"), dir.at("adir")};
  for (const auto& path : cases) {
    auto idx = Index::Open(path);
    EXPECT_FALSE(idx.ok()) << path;
    if (!idx.ok()) {
      EXPECT_FALSE(idx.error().text().empty()) << path;
    }
  }
}

TEST(Index, CountsThroughTheIndex) {
  testing::TempIndex t;
  ASSERT_TRUE(t.idx) << t.error.text();
  auto c = t.idx->Counts();
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->empty());
  ASSERT_TRUE(testing::insert(t.idx->db(), {{kF, "a.jpg", 2, 1}, {kF, "b.jpg", 3, 1}}).ok());
  c = t.idx->Counts();
  ASSERT_TRUE(c.ok());
  // Rows are folder, path, size and mtime, so two photos of sizes 2 and 3 give count 2 and total
  // 5.
  EXPECT_EQ(*c, (std::vector<CatCount>{{"photos", 2, 5}}));
  auto f = t.idx->FolderCounts();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, (std::map<std::string, int64_t>{{kF, 2}}));
}

}  // namespace
}  // namespace qmh::index
