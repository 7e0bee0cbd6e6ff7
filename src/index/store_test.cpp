/*
 * Tests the upkeep and summary queries on a temporary index, inserting rows with the testing
 * helpers and reading them back with relCats. Rows are {folder, rel, size, mtime}, optionally
 * followed by a category and a stored extension.
 */
#include "index/store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "index/testing.h"

namespace qmh::index {
namespace {

using testing::Row;

constexpr const char* kF = "11111111-1111-4111-8111-111111111111";
constexpr const char* kG = "22222222-2222-4222-8222-222222222222";

// Reads each row's rel and category sorted by rel; it stops at the first failure and returns what
// it has read so far.
std::vector<std::pair<std::string, std::string>> relCats(Db& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto c = db.Acquire();
  if (!c.ok()) return out;
  auto st = c->Prepare("SELECT rel, cat FROM files ORDER BY rel");
  if (!st.ok()) return out;
  while (st->Step().value_or(false)) out.emplace_back(st->Text(0), st->Text(1));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.idx) << t_.error.text(); }
  Db& db() { return t_.idx->db(); }
  testing::TempIndex t_;
};

// Rows written under an older category table (or by hand) move to today's keys.
TEST_F(StoreTest, RecategorizeFollowsTheTable) {
  // Each stored cat is wrong or right on purpose; afterwards every cat must equal what the
  // category table gives for its ext, and unknown or missing extensions go to "other".
  ASSERT_TRUE(testing::insert(db(), {
                                        {kF, "a.avif", 1, 1, "other"},         // table gained avif
                                        {kF, "b.avif", 1, 1, "other"},
                                        {kF, "c.csv", 1, 1, "text"},           // csv moved to excel
                                        {kF, "d.JPG", 1, 1, "other", "JPG"},   // ext stored in capitals
                                        {kF, "e.xyz", 1, 1, "photos"},         // unknown ext: other
                                        {kF, "f", 1, 1, "music"},              // no ext: other
                                        {kF, "g.pdf", 1, 1, "pdf"},            // right already
                                    })
                  .ok());
  recategorize(db());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a.avif", "photos"}, {"b.avif", "photos"}, {"c.csv", "excel"}, {"d.JPG", "photos"},
      {"e.xyz", "other"},   {"f", "other"},       {"g.pdf", "pdf"},
  };
  EXPECT_EQ(relCats(db()), want);
}

TEST_F(StoreTest, OpenRecategorizesAndPurges) {
  // Reopening the index runs both upkeep steps: the avif row is recategorized and the trash row is
  // deleted.
  ASSERT_TRUE(testing::insert(db(), {{kF, "a.avif", 1, 1, "other"}, {kF, ".Quillmere-kosz/x.jpg", 1, 1}}).ok());
  t_.reopen();
  ASSERT_TRUE(t_.idx) << t_.error.text();
  EXPECT_EQ(relCats(db()), (std::vector<std::pair<std::string, std::string>>{{"a.avif", "photos"}}));
}

TEST_F(StoreTest, PurgeTrashTable) {
  // The bool says whether the row must survive: the trash name anywhere and ".qmhpart" at the end
  // are deleted in any letter case, while names without the dot or with ".qmhpart" in the middle
  // stay.
  const std::pair<std::string, bool> cases[] = {
      {".Quillmere-kosz/a.jpg", false},
      {"sub/.QUILLMERE-KOSZ/2024/b.txt", false},
      {".quillmere-kosz", false},
      {"upload.jpg.qmhpart", false},
      {"x/UPLOAD.QMHPART", false},
      {"upload.qmhpart.txt", true},
      {"Quillmere-kosz/a.jpg", true},
      {"kosz/a.jpg", true},
      {"qmhpart", true},
      {"a.jpg", true},
  };
  std::vector<Row> rows;
  for (const auto& [rel, stays] : cases) rows.push_back({kF, rel, 1, 1});
  ASSERT_TRUE(testing::insert(db(), rows).ok());
  purgeTrash(db());
  std::set<std::string> left;
  for (const auto& [rel, cat] : relCats(db())) left.insert(rel);
  for (const auto& [rel, stays] : cases) EXPECT_EQ(left.count(rel) == 1, stays) << rel;
}

TEST_F(StoreTest, Counts) {
  // An empty table gives an empty list, not an error.
  auto empty = counts(db());
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // c.png's size exceeds 32 bits, so photos must total 10 + 20 + 5000000000 = 5000000030 bytes.
  ASSERT_TRUE(testing::insert(db(), {
                                        {kF, "a.jpg", 10, 1},
                                        {kF, "b.jpg", 20, 1},
                                        {kG, "c.png", 5000000000, 1},
                                        {kF, "d.pdf", 7, 1},
                                        {kG, "e", 0, 1},
                                        {kG, "f.bin", 3, 1},
                                    })
                  .ok());
  auto got = counts(db());
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (CatCount{"photos", 3, 5000000030}));
  // Most files first.
  EXPECT_EQ((*got)[1], (CatCount{"other", 2, 3}));
  // other holds the file with no extension and the .bin file, 0 + 3 bytes; pdf has a single file.
  EXPECT_EQ((*got)[2], (CatCount{"pdf", 1, 7}));

  auto folders = folderCounts(db());
  ASSERT_TRUE(folders.ok()) << folders.error().text();
  // kF holds a.jpg, b.jpg and d.pdf, and kG the other three.
  EXPECT_EQ(*folders, (std::map<std::string, int64_t>{{kF, 3}, {kG, 3}}));
}

TEST_F(StoreTest, CountErrorsReachTheCaller) {
  auto fc = folderCounts(db());
  ASSERT_TRUE(fc.ok());
  EXPECT_TRUE(fc->empty());
  {
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok());
    // Exec reports failure as a truthy error; the block ends before the counting calls, which then
    // find no files table.
    ASSERT_FALSE(c->Exec("DROP TABLE files"));
  }
  EXPECT_FALSE(counts(db()).ok());
  EXPECT_FALSE(folderCounts(db()).ok());
  // Both upkeep functions must return quietly on the broken database.
  recategorize(db());  // passes errors over
  purgeTrash(db());
}

}  // namespace
}  // namespace qmh::index
