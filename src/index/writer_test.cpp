/*
 * Tests the index writer against a temporary index: the extension helper, how Upsert writes new
 * rows and keeps the row of a file seen again, batches of many sizes, cancellation, rollback of a
 * failing batch, and the exact range each delete covers. The WriterTest fixture builds one Writer
 * over the index's database and its own mutex, and its upsert helper always writes into folder kF.
 * Results are read back through the testing helpers, and through Search where the full-text table
 * matters.
 */
#include "index/writer.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <vector>

#include "index/scan_testing.h"

namespace qmh::index {
namespace {

using core::Context;
using core::Error;
using testing::Row;

// Two folder keys; the Deletes test fills both with the same paths and checks that only kF's rows
// change.
constexpr const char* kF = "11111111-1111-4111-8111-111111111111";
constexpr const char* kG = "22222222-2222-4222-8222-222222222222";

// The second field is the position just after the last slash, 0 when there is none: for "a/b.txt"
// it is 2, for "README" it is 0.
Found found(const std::string& rel, int64_t size, int64_t mtime) {
  const auto slash = rel.rfind('/');
  return Found{rel, slash == std::string::npos ? 0 : slash + 1, size, mtime};
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.idx) << t_.error.text(); }
  Db& db() { return t_.idx->db(); }
  Error upsert(const std::vector<Found>& batch, int64_t gen, const Context& stop = Context::Background()) {
    return w_.Upsert(stop, kF, batch, gen);
  }
  testing::TempIndex t_;
  std::mutex wmu_;
  // Members are built in declaration order, so t_ and wmu_ already exist when the writer is made
  // from them.
  Writer w_{t_.idx->db(), wmu_};
};

TEST(ExtOf, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.JPG", "jpg"}, {"archive.tar.GZ", "gz"}, {"README", ""},   {"name.", ""},
      {".bashrc", "bashrc"}, {"Ż.PDF", "pdf"}, {"x.ŻÓŁW", "żółw"}, {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ExtOf(name), want) << name;
}

TEST_F(WriterTest, NewFilesAreWrittenWhole) {
  struct Case {
    std::string rel;
    std::string name, ext, cat, fname;
  };
  // Each expected fname lower-cases the whole path, folds Polish letters to ASCII and turns '/',
  // '_', '-' and '.' into spaces, so "name." becomes "name " with its trailing space.
  const Case cases[] = {
      {"Wakacje_2023/Morze-Bałtyckie.JPG", "Morze-Bałtyckie.JPG", "jpg", "photos", "wakacje 2023 morze baltyckie jpg"},
      {"README", "README", "", "other", "readme"},
      {"kopie/archive.tar.GZ", "archive.tar.GZ", "gz", "archives", "kopie archive tar gz"},
      {"Dokumenty/Żółć.PDF", "Żółć.PDF", "pdf", "pdf", "dokumenty zolc pdf"},
      {"name.", "name.", "", "other", "name "},
  };
  std::vector<Found> batch;
  for (const auto& c : cases) batch.push_back(found(c.rel, 7, 1700000000));
  ASSERT_FALSE(upsert(batch, 42));
  const auto rows = testing::rowsOf(db(), kF);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const auto& c : cases) {
    ASSERT_TRUE(rows.contains(c.rel)) << c.rel;
    const auto& r = rows.at(c.rel);
    EXPECT_EQ(r.name, c.name) << c.rel;
    EXPECT_EQ(r.ext, c.ext) << c.rel;
    EXPECT_EQ(r.cat, c.cat) << c.rel;
    EXPECT_EQ(r.fname, c.fname) << c.rel;
    EXPECT_EQ(r.size, 7) << c.rel;
    EXPECT_EQ(r.mtime, 1700000000) << c.rel;
    EXPECT_EQ(r.seen, 42) << c.rel;
  }
  // The folded word "baltyckie" is found in exactly one row, so the full-text table received the
  // folded name.
  EXPECT_EQ(t_.idx->Search("baltyckie", 10).size(), 1u);
}

// A file seen again keeps its row id, so its extracted text stays attached to it
// (whether the text is still current is for the text extractor to judge by the time).
TEST_F(WriterTest, SeenAgain) {
  struct Case {
    const char* name;
    int64_t size, mtime;
  };
  const Case cases[] = {
      {"unchanged", 10, 1000},
      {"size changed", 11, 1000},
      {"time changed", 10, 1001},
  };
  for (const auto& c : cases) {
    const std::string rel = std::string(c.name) + ".txt";
    ASSERT_FALSE(upsert({found(rel, 10, 1000)}, 1)) << c.name;
    const int64_t id = testing::rowsOf(db(), kF).at(rel).id;
    // Text is attached to the row id before the second upsert, so it survives only if the id does.
    ASSERT_FALSE(testing::putText(db(), id, "treść dokumentu", 1000)) << c.name;
    ASSERT_FALSE(upsert({found(rel, c.size, c.mtime)}, 2)) << c.name;
    const auto row = testing::rowsOf(db(), kF).at(rel);
    EXPECT_EQ(row.id, id) << c.name;
    EXPECT_EQ(row.seen, 2) << c.name;
    EXPECT_EQ(row.size, c.size) << c.name;
    EXPECT_EQ(row.mtime, c.mtime) << c.name;
  }
  // One hit per case shows that the unchanged, resized and retimed rows all kept their text.
  EXPECT_EQ(t_.idx->Search("tresc", 10).size(), std::size(cases));
}

// Batches of every shape the multi-row statements split into: each file lands in its
// own row with its own values, and the full-text table knows each of them.
TEST_F(WriterTest, BatchesOfAnySize) {
  int64_t gen = 0;
  for (const int n : {1, 3, 4, 17, 64, 85, 500}) {
    ++gen;
    std::vector<Found> batch;
    for (int i = 0; i < n; ++i) {
      // Every third file was written before and is unchanged; every fifth changed.
      batch.push_back(found(fmt::format("b{}/plik{}.txt", n, i), i, 1000 + i));
    }
    std::vector<Found> before;
    // before copies every third file while sizes are still the originals. Every fifth file then
    // grows by 7, so indices divisible by 15 were written before and have changed. For n=17,
    // before holds 0, 3, 6, 9, 12 and 15, and 0 and 15 are also changed.
    for (int i = 0; i < n; i += 3) before.push_back(batch[static_cast<std::size_t>(i)]);
    for (int i = 0; i < n; i += 5) batch[static_cast<std::size_t>(i)].size += 7;
    // gen*10 and gen*10+1 keep each round's two generations distinct and rising across rounds.
    ASSERT_FALSE(upsert(before, gen * 10)) << n;
    ASSERT_FALSE(upsert(batch, gen * 10 + 1)) << n;
    const auto rows = testing::rowsOf(db(), kF);
    for (int i = 0; i < n; ++i) {
      const Found& f = batch[static_cast<std::size_t>(i)];
      const auto& row = rows.at(f.rel);
      EXPECT_EQ(row.size, f.size) << f.rel;
      EXPECT_EQ(row.mtime, f.mtime) << f.rel;
      EXPECT_EQ(row.seen, gen * 10 + 1) << f.rel;
      EXPECT_EQ(row.name, fmt::format("plik{}.txt", i)) << f.rel;
    }
    // A limit of 500 covers the largest batch, so the count is not cut short.
    EXPECT_EQ(t_.idx->Search(fmt::format("b{} plik", n), 500).size(), static_cast<std::size_t>(n)) << n;
  }
}

TEST_F(WriterTest, NothingIsWrittenOnceStopped) {
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before any call, so both writes must see a stop that has already fired.
  cancel();
  EXPECT_TRUE(upsert({found("a.txt", 1, 1)}, 1, stop).Is(core::kCanceled));
  EXPECT_TRUE(w_.DeleteUnseen(stop, kF, "", 1).Is(core::kCanceled));
  EXPECT_TRUE(testing::rowsOf(db(), kF).empty());
}

// A failure inside a batch leaves none of the batch behind.
TEST_F(WriterTest, AFailedBatchIsRolledBack) {
  {
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok());
    // The trigger aborts only the insert of "zły.txt"; the scope hands the connection back before
    // upsert needs one.
    ASSERT_FALSE(c->Exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN new.rel='zły.txt' "
                         "BEGIN SELECT RAISE(ABORT, 'odmowa'); END;"));
  }
  ASSERT_FALSE(upsert({found("stary.txt", 1, 1)}, 1));
  // The batch holds a new file, an unchanged one and the refused one. After the rollback "a.txt"
  // is gone and "stary.txt" keeps seen 1 instead of 2.
  const Error err = upsert({found("a.txt", 1, 1), found("stary.txt", 1, 1), found("zły.txt", 1, 1)}, 2);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("odmowa"), std::string::npos) << err.text();
  const auto rows = testing::rowsOf(db(), kF);
  EXPECT_EQ(testing::relsOf(db(), kF), std::vector<std::string>{"stary.txt"});
  EXPECT_EQ(rows.at("stary.txt").seen, 1);
  // The connection is usable again.
  EXPECT_FALSE(upsert({found("a.txt", 1, 1)}, 3));
}

// The range of a directory holds exactly the paths below it.
TEST_F(WriterTest, Deletes) {
  // The neighbours of "D" ("D.txt", "D0", "D x", "Dx", "Dę", "E/D/x") share its prefix or contain
  // it but are not below it. "D/" is below it and goes with "D/x" and "D/y/z".
  const std::vector<std::string> all = {"D",     "D/x",  "D/y/z", "D.txt", "D0",  "D0/a", "Dx/a",
                                        "E/D/x", "D x/a", "C/x",  "D/",    "Dę/a"};
  struct Case {
    const char* name;
    std::function<Error(Writer&)> op;
    std::vector<std::string> left;  // of folder kF; kG is never touched
  };
  const Case cases[] = {
      {"path and below", [](Writer& w) { return w.DeletePath(kF, "D"); },
       {"C/x", "D x/a", "D.txt", "D0", "D0/a", "Dx/a", "Dę/a", "E/D/x"}},
      {"below only", [](Writer& w) { return w.DeleteBelow(kF, "D"); },
       {"C/x", "D", "D x/a", "D.txt", "D0", "D0/a", "Dx/a", "Dę/a", "E/D/x"}},
      {"below a path with nothing below", [](Writer& w) { return w.DeleteBelow(kF, "C/x"); }, all},
      {"unseen in a subtree",
       [](Writer& w) { return w.DeleteUnseen(Context::Background(), kF, "D", 7); },
       {"C/x", "D x/a", "D.txt", "D/x", "D0", "D0/a", "Dx/a", "Dę/a", "E/D/x"}},
      {"unseen in the folder", [](Writer& w) { return w.DeleteUnseen(Context::Background(), kF, "", 7); },
       {"D/x"}},
  };
  for (const auto& c : cases) {
    {
      auto conn = db().Acquire();
      ASSERT_TRUE(conn.ok());
      // Each case starts from an empty table, so earlier deletes do not carry over.
      ASSERT_FALSE(conn->Run("DELETE FROM files"));
    }
    std::vector<Row> rows;
    for (const auto& rel : all) {
      rows.push_back({kF, rel, 1, 1});
      rows.push_back({kG, rel, 1, 1});
    }
    ASSERT_TRUE(testing::insert(db(), rows).ok());
    {
      auto conn = db().Acquire();
      ASSERT_TRUE(conn.ok());
      // Only "D/x" carries generation 7, in both folders. DeleteUnseen with 7 therefore keeps it
      // and removes "D", "D/y/z" and "D/" in the subtree case, and everything else in the
      // folder-wide case.
      ASSERT_FALSE(conn->Run("UPDATE files SET seen=7 WHERE rel='D/x'"));
    }
    ASSERT_FALSE(c.op(w_)) << c.name;
    auto want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testing::relsOf(db(), kF), want) << c.name;
    auto every = all;
    std::sort(every.begin(), every.end());
    // The same paths in kG must all remain after every operation.
    EXPECT_EQ(testing::relsOf(db(), kG), every) << c.name;
  }
}

TEST_F(WriterTest, DeleteFoldersExcept) {
  constexpr const char* kH = "33333333-3333-4333-8333-333333333333";
  ASSERT_TRUE(testing::insert(db(), {{kF, "a", 1, 1}, {kG, "b", 1, 1}, {kH, "c", 1, 1}}).ok());
  // kH is neither kept nor listed, so it goes; kG is listed twice in gone; the fourth key names a
  // folder with no rows.
  w_.DeleteFoldersExcept({kF, "44444444-4444-4444-8444-444444444444"}, {kG, kG});
  auto counts = t_.idx->FolderCounts();
  ASSERT_TRUE(counts.ok());
  // Only kF is left, with its single row; the kept folder without rows does not appear among the
  // counts.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{kF, 1}}));
}

}  // namespace
}  // namespace qmh::index
