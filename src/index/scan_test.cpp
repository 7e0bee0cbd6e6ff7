/*
 * Tests Scan against a temporary index and directory trees built on disk. Progress reports and
 * pauses are recorded rather than slept. The tests check batching, generation stamps, which rows a
 * full or subtree scan deletes, names that get no row, and that a stop or a write error keeps the
 * batches already written and deletes nothing.
 */
#include "index/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/scan_testing.h"

namespace qmh::index {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Error;
using testing::Report;

constexpr const char* kF = "11111111-1111-4111-8111-111111111111";
constexpr const char* kG = "22222222-2222-4222-8222-222222222222";

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.idx) << t_.error.text();
    cfg_.progress = [this](bool running, const std::string& folder, int64_t n) { reports_.add({running, folder, n}); };
    cfg_.throttle = 15ms;
    // The recorded pause never sleeps, so throttled cases run fast.
    cfg_.pause = [this](const Context&, core::Clock::duration d) { pauses_.add(d); };
  }
  Db& db() { return t_.idx->db(); }
  core::Result<int64_t> scan(const std::string& rel = "", const Context& stop = Context::Background()) {
    return Scan(w_, cfg_, stop, kF, root_.path(), rel);
  }
  void make(std::string_view rel, int64_t size = 1, int64_t mtime = 0) { testing::make(root_.path(), rel, size, mtime); }

  testing::TempIndex t_;
  testing::TempDir root_;
  std::mutex wmu_;
  Writer w_{t_.idx->db(), wmu_};
  ScanConfig cfg_;
  testing::Notes<Report> reports_;
  testing::Notes<core::Clock::duration> pauses_;
};

// Every batch of 500 is one transaction, followed by a progress report and a pause.
TEST_F(ScanTest, BatchesProgressAndPauses) {
  struct Case {
    int files;
    core::Clock::duration throttle;
    std::vector<int64_t> reports;
    int pauses;
  };
  // For example, 1001 files give batches of 500, 500 and 1, so three reports at 500, 1000 and 1001
  // and three pauses; a zero throttle gives the same reports but no pause.
  const Case cases[] = {
      {1001, 15ms, {500, 1000, 1001}, 3},
      {500, 15ms, {500}, 1},
      {3, 15ms, {3}, 1},
      {0, 15ms, {}, 0},
      {1001, 0ms, {500, 1000, 1001}, 0},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // The files are spread over seven directories, so batches cross directory boundaries.
    for (int i = 0; i < c.files; ++i) testing::make(dir.path(), fmt::format("d{}/f{:04}.txt", i % 7, i));
    reports_.clear();
    pauses_.clear();
    cfg_.throttle = c.throttle;
    auto n = Scan(w_, cfg_, Context::Background(), kF, dir.path(), "");
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, c.files);
    std::vector<Report> want;
    for (int64_t r : c.reports) want.emplace_back(true, dir.path(), r);
    EXPECT_EQ(reports_.all(), want) << c.files;
    EXPECT_EQ(pauses_.all(), std::vector<core::Clock::duration>(c.pauses, c.throttle)) << c.files;
    EXPECT_EQ(testing::rowsOf(db(), kF).size(), static_cast<std::size_t>(c.files));
  }
}

// One generation per scan: its start time in nanoseconds; an unchanged file keeps its row.
TEST_F(ScanTest, Generations) {
  make("a.txt", 1, 1000);
  make("b/c.txt", 2, 2000);
  const int64_t before = NowNanos();
  ASSERT_TRUE(scan().ok());
  const int64_t after = NowNanos();
  auto first = testing::rowsOf(db(), kF);
  ASSERT_EQ(first.size(), 2u);
  // The generation is the scan's start time, so it must fall between the two clock readings.
  const int64_t gen = first.at("a.txt").seen;
  EXPECT_GE(gen, before);
  EXPECT_LE(gen, after);
  EXPECT_EQ(first.at("b/c.txt").seen, gen);

  make("b/c.txt", 3, 2000);  // changed size
  ASSERT_TRUE(scan().ok());
  auto second = testing::rowsOf(db(), kF);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_GT(second.at("a.txt").seen, gen);
  EXPECT_EQ(second.at("a.txt").seen, second.at("b/c.txt").seen);
  // Row ids stay the same across scans, so an existing file's row is updated rather than replaced.
  EXPECT_EQ(second.at("a.txt").id, first.at("a.txt").id);
  EXPECT_EQ(second.at("b/c.txt").id, first.at("b/c.txt").id);
  EXPECT_EQ(second.at("b/c.txt").size, 3);
}

// A full scan replaces the folder's rows; a subtree scan only those of its directory.
TEST_F(ScanTest, WhatAScanDeletes) {
  struct Case {
    const char* name;
    std::string rel;
    std::vector<std::string> left;
  };
  // A subtree scan deletes the row named exactly rel and every row below it. Names that only share
  // its text, such as "D.txt", "D x.txt" or "D0", stay.
  const Case cases[] = {
      {"full", "", {"D/new.txt", "keep.txt"}},
      {"subtree", "D", {"C/old.txt", "D x.txt", "D.txt", "D/new.txt", "D0", "D0/old.txt", "Dx/old.txt"}},
      {"deeper subtree",
       "D/sub",
       {"C/old.txt", "D", "D x.txt", "D.txt", "D/old.txt", "D0", "D0/old.txt", "Dx/old.txt"}},
  };
  for (const auto& c : cases) {
    {
      auto conn = db().Acquire();
      ASSERT_TRUE(conn.ok());
      ASSERT_FALSE(conn->Run("DELETE FROM files"));
    }
    std::vector<testing::Row> rows;
    for (const char* rel : {"D", "D/old.txt", "D/sub/old.txt", "D/sub", "D.txt", "D x.txt", "D0", "D0/old.txt",
                            "Dx/old.txt", "C/old.txt"}) {
      rows.push_back({kF, rel, 1, 1});
      rows.push_back({kG, rel, 1, 1});
    }
    ASSERT_TRUE(testing::insert(db(), rows).ok());
    testing::TempDir dir;
    testing::make(dir.path(), "D/new.txt");
    // A directory gets no row of its own, as the full case shows.
    testing::make(dir.path(), "D/sub/");
    testing::make(dir.path(), "keep.txt");
    auto n = Scan(w_, cfg_, Context::Background(), kF, dir.path(), c.rel);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().text();
    EXPECT_EQ(testing::relsOf(db(), kF), c.left) << c.name;
    // Folder kG holds the same ten paths and must be untouched in every case.
    EXPECT_EQ(testing::relsOf(db(), kG).size(), 10u) << c.name;
  }
}

TEST_F(ScanTest, SkippedNamesGetNoRows) {
  // Each of these is expected to be skipped except the two ok files: office lock files, system
  // files in any case ("thumbs.DB"), dot-names and their contents, the recycle bin, and the
  // partial-download suffix.
  for (const char* rel : {"~$report.docx", "Thumbs.db", "desktop.ini", "$RECYCLE.BIN/x.txt", ".hidden.txt",
                          ".config/app.ini", ".Quillmere-kosz/a.jpg", "photo.jpg.qmhpart", "ok.jpg",
                          "sub/thumbs.DB", "sub/ok.txt"}) {
    make(rel);
  }
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(testing::relsOf(db(), kF), (std::vector<std::string>{"ok.jpg", "sub/ok.txt"}));
}

// A folder that cannot be read walks as empty, so its rows go; they return with it.
TEST_F(ScanTest, AMissingFolderEmptiesItsRows) {
  make("a.txt");
  ASSERT_TRUE(scan().ok());
  ASSERT_EQ(testing::relsOf(db(), kF).size(), 1u);
  // This path was never created.
  auto n = Scan(w_, cfg_, Context::Background(), kF, root_.at("gone"), "");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(testing::relsOf(db(), kF).empty());
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(testing::relsOf(db(), kF), std::vector<std::string>{"a.txt"});
}

// Stopped after its first batch, a scan keeps what it wrote and deletes nothing.
TEST_F(ScanTest, StoppingKeepsWrittenBatchesAndDeletesNothing) {
  ASSERT_TRUE(testing::insert(db(), {{kF, "stale.txt", 1, 1}}).ok());
  for (int i = 0; i < 1200; ++i) make(fmt::format("f{:04}.txt", i));
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  // Cancels at the first progress report, that is, right after the first batch of 500 is written.
  cfg_.progress = [&cancel](bool, const std::string&, int64_t) { cancel(); };
  auto n = scan("", stop);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(core::kCanceled));
  const auto rels = testing::relsOf(db(), kF);
  // The 500 rows of the first batch plus the stale row; the stale row survives because
  // DeleteUnseen never runs.
  EXPECT_EQ(rels.size(), 501u);
  EXPECT_TRUE(std::find(rels.begin(), rels.end(), "stale.txt") != rels.end());
}

// A failed batch ends the scan with its error; nothing is deleted.
TEST_F(ScanTest, AWriteErrorEndsTheScan) {
  ASSERT_TRUE(testing::insert(db(), {{kF, "stale.txt", 1, 1}}).ok());
  {
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok());
    // The trigger aborts only the insert of b.txt. Both files fall in one batch of two, so the
    // whole batch is rolled back, no progress report is made, and only the stale row remains.
    ASSERT_FALSE(c->Exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN new.rel='b.txt' "
                         "BEGIN SELECT RAISE(ABORT, 'odmowa'); END;"));
  }
  make("a.txt");
  make("b.txt");
  auto n = scan();
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().text().find("odmowa"), std::string::npos);
  EXPECT_EQ(testing::relsOf(db(), kF), std::vector<std::string>{"stale.txt"});
  EXPECT_TRUE(reports_.all().empty());
}

}  // namespace
}  // namespace qmh::index
