/*
 * Tests CleanRel and ApplyChanges against real temporary trees and a temporary index. The table
 * test resets the files table to the same rows, rebuilds the same disk tree for each case, and
 * compares the rows afterwards. Other tests check that a row keeps its id as its file changes,
 * that a cancelled context writes nothing, and that a database error on one path is logged while
 * the others still apply.
 */
#include "index/apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/scan_testing.h"

namespace qmh::index {
namespace {

namespace fs = std::filesystem;
using core::Context;
using core::Error;

constexpr const char* kF = "11111111-1111-4111-8111-111111111111";

// Names such as "..a" are ordinary; only an element exactly ".." rejects the path.
TEST(CleanRel, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"/a//b/./c.txt/", "a/b/c.txt"},
      {"./x", "x"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/../../etc/passwd", std::nullopt},
      {"a/..", std::nullopt},
      {"..a/b..", "..a/b.."},
      {"a\\b", "a\\b"},  // a backslash is part of a Linux name here; Refresh turns phones' into "/"
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRel(in), want) << in;
}

class ApplyTest : public ::testing::Test {
 protected:
  // Subtree scans report progress through this no-op callback.
  void SetUp() override {
    ASSERT_TRUE(t_.idx) << t_.error.text();
    cfg_.progress = [](bool, const std::string&, int64_t) {};
  }
  Db& db() { return t_.idx->db(); }
  bool apply(const PathSet& paths, const Context& stop = Context::Background()) {
    return ApplyChanges(w_, cfg_, stop, kF, root_.path(), paths);
  }
  void make(std::string_view rel, int64_t size = 1, int64_t mtime = 0) { testing::make(root_.path(), rel, size, mtime); }

  testing::TempIndex t_;
  testing::TempDir root_;
  std::mutex wmu_;
  // Member order puts t_ and wmu_ before the Writer that uses them.
  Writer w_{t_.idx->db(), wmu_};
  ScanConfig cfg_;
};

// Each case starts from the same rows and the same tree, then applies its paths.
TEST_F(ApplyTest, EachPathAsTheDiskHasIt) {
  // The disk holds only some of these, so old.txt, was-dir's and gone-dir's rows exist only as
  // rows. "a directory rescanned" adds dir/c.txt and removes dir/sub/b.txt; "a file where a
  // directory was" upserts was-dir and drops both rows below it.
  const std::vector<std::string> rows = {"old.txt", "dir/a.txt", "dir/sub/b.txt", "was-dir/x.txt", "was-dir/y/z.txt",
                                         "keep.txt", "gone-dir/a.txt", "gone-dir/b/c.txt"};
  struct Case {
    const char* name;
    PathSet paths;
    std::vector<std::string> added, removed;
    bool subtree;
  };
  const Case cases[] = {
      {"a new file", {"new.txt"}, {"new.txt"}, {}, false},
      {"a new file in a new directory, reported alone", {"nowy/plik.txt"}, {"nowy/plik.txt"}, {}, false},
      {"a file that is gone", {"old.txt"}, {}, {"old.txt"}, false},
      {"a directory that is gone", {"gone-dir"}, {}, {"gone-dir/a.txt", "gone-dir/b/c.txt"}, false},
      {"a directory rescanned", {"dir"}, {"dir/c.txt"}, {"dir/sub/b.txt"}, true},
      {"a file where a directory was", {"was-dir"}, {"was-dir"}, {"was-dir/x.txt", "was-dir/y/z.txt"}, false},
      {"a skipped file", {"~$raport.docx"}, {}, {}, false},
      {"a hidden file", {".ukryty.txt"}, {}, {}, false},
      {"inside the trash", {".Quillmere-kosz/a.jpg", ".Quillmere-kosz"}, {}, {}, false},
      {"inside a hidden directory", {".git/objects/x", "dir/.cache/y.txt"}, {}, {}, false},
      {"below a skipped directory", {"$RECYCLE.BIN/sub", "$RECYCLE.BIN/sub/f.txt"}, {}, {}, false},
      {"a link", {"link.txt", "link-dir"}, {}, {}, false},
      {"through a link", {"link-dir/a.txt"}, {}, {}, false},
      {"several at once", {"new.txt", "old.txt", "dir"}, {"new.txt", "dir/c.txt"}, {"old.txt", "dir/sub/b.txt"},
       true},
  };
  for (const auto& c : cases) {
    // Each case builds its own tree; the fixture's root_ is not used here.
    testing::TempDir root;
    {
      auto conn = db().Acquire();
      ASSERT_TRUE(conn.ok());
      ASSERT_FALSE(conn->Run("DELETE FROM files"));
    }
    std::vector<testing::Row> stored;
    for (const auto& rel : rows) stored.push_back({kF, rel, 1, 1});
    ASSERT_TRUE(testing::insert(db(), stored).ok());
    for (const char* rel : {"new.txt", "nowy/plik.txt", "dir/a.txt", "dir/c.txt", "was-dir", "keep.txt",
                            "~$raport.docx", ".ukryty.txt", ".Quillmere-kosz/a.jpg", ".git/objects/x",
                            "dir/.cache/y.txt", "$RECYCLE.BIN/sub/f.txt", "target/a.txt"}) {
      testing::make(root.path(), rel, 1, 1);
    }
    // The expected results show that links, and paths through them, change no rows.
    fs::create_symlink("keep.txt", root.at("link.txt"));
    fs::create_symlink("target", root.at("link-dir"));

    EXPECT_EQ(ApplyChanges(w_, cfg_, Context::Background(), kF, root.path(), c.paths), c.subtree) << c.name;
    std::set<std::string> want(rows.begin(), rows.end());
    for (const auto& r : c.removed) want.erase(r);
    want.insert(c.added.begin(), c.added.end());
    const auto got = testing::relsOf(db(), kF);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << c.name;
  }
}

// The second apply updates the row in place: same id, size and mtime from the disk, and a later
// seen.
TEST_F(ApplyTest, AFileRowFollowsTheFile) {
  make("a.txt", 5, 1000);
  ASSERT_FALSE(apply({"a.txt"}));
  auto rows = testing::rowsOf(db(), kF);
  ASSERT_EQ(rows.size(), 1u);
  const auto first = rows.at("a.txt");
  EXPECT_EQ(first.size, 5);
  EXPECT_EQ(first.mtime, 1000);
  EXPECT_EQ(first.cat, "text");
  make("a.txt", 9, 2000);
  ASSERT_FALSE(apply({"a.txt"}));
  const auto second = testing::rowsOf(db(), kF).at("a.txt");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.size, 9);
  EXPECT_EQ(second.mtime, 2000);
  EXPECT_GT(second.seen, first.seen);
}

TEST_F(ApplyTest, NothingOnceStopped) {
  make("a.txt");
  ASSERT_TRUE(testing::insert(db(), {{kF, "old.txt", 1, 1}}).ok());
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(apply({"a.txt", "old.txt"}, stop));
  EXPECT_EQ(testing::relsOf(db(), kF), std::vector<std::string>{"old.txt"});
}

// A path that fails is logged; the others are still applied.
TEST_F(ApplyTest, ErrorsAreLoggedPerPath) {
  {
    // The trigger makes the insert abort for that one path only, so it is the only write error.
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN new.rel='zły.txt' "
                         "BEGIN SELECT RAISE(ABORT, 'odmowa'); END;"));
  }
  make("zły.txt");
  make("dobry.txt");
  testing::LogCapture log;
  apply({"zły.txt", "dobry.txt"});
  EXPECT_EQ(testing::relsOf(db(), kF), std::vector<std::string>{"dobry.txt"});
  // A log line is the prefix, the path and the error's text.
  EXPECT_EQ(log.lines.all(), std::vector<std::string>{"spis: zmiana zły.txt: odmowa"});
}

}  // namespace
}  // namespace qmh::index
