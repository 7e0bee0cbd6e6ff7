/*
 * Tests Skip against a table of names and kinds, then KindOfMode and InsideSkipped against real
 * entries created in a fresh temporary directory that each test removes afterwards.
 */
#include "index/skip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qmh::index {
namespace {

namespace fs = std::filesystem;

TEST(Skip, Rules) {
  struct Case {
    const char* name;
    EntryKind kind;
    bool want;
  };
  // Case folding covers the program's names and extensions ("THUMBS.DB", ".QmhPart"), while
  // position is exact: "$" only as the first character, ".qmhpart" only at the end, and the trash
  // name only with its leading dot.
  const Case cases[] = {
      {"photo.jpg", EntryKind::kFile, false},
      {"Dokumenty", EntryKind::kDir, false},
      {"żółć.txt", EntryKind::kFile, false},
      {"~$report.docx", EntryKind::kFile, true},
      {"~report.docx", EntryKind::kFile, false},
      {"Thumbs.db", EntryKind::kFile, true},
      {"THUMBS.DB", EntryKind::kFile, true},
      {"thumbs.db.txt", EntryKind::kFile, false},
      {"desktop.ini", EntryKind::kFile, true},
      {"Desktop.INI", EntryKind::kDir, true},
      {"$RECYCLE.BIN", EntryKind::kDir, true},
      {"$notes.txt", EntryKind::kFile, true},
      {"cena$.txt", EntryKind::kFile, false},
      {".Quillmere-kosz", EntryKind::kDir, true},
      {".quillmere-kosz", EntryKind::kFile, true},
      {"Quillmere-kosz", EntryKind::kDir, false},
      {"zdjecie.jpg.qmhpart", EntryKind::kFile, true},
      {"zdjecie.jpg.QmhPart", EntryKind::kFile, true},
      {"qmhpart", EntryKind::kFile, false},
      {"zdjecie.qmhpart.jpg", EntryKind::kFile, false},
      {".bashrc", EntryKind::kFile, true},
      {".git", EntryKind::kDir, true},
      {"...", EntryKind::kDir, true},
      {"album", EntryKind::kLink, true},
      {"fifo", EntryKind::kSpecial, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Skip(c.name, c.kind), c.want) << c.name;
  }
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qmh-skip-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string in place, so tmpl holds the created path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing in TearDown.
    fs::remove_all(root_, ec);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << "x";
  }
  std::string root_;
};

TEST_F(Tree, KindOfRealEntries) {
  file("f.txt");
  fs::create_directory(at("d"));
  // The link target is relative and points at f.txt; lstat reports the link itself, not the file.
  fs::create_symlink("f.txt", at("l"));
  ASSERT_EQ(::mkfifo(at("p").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    EntryKind want;
  };
  const Case cases[] = {
      {"f.txt", EntryKind::kFile}, {"d", EntryKind::kDir}, {"l", EntryKind::kLink}, {"p", EntryKind::kSpecial}};
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(at(c.rel).c_str(), &st), 0) << c.rel;
    EXPECT_EQ(KindOfMode(st.st_mode), c.want) << c.rel;
  }
}

TEST_F(Tree, InsideSkipped) {
  file("a/b/c.txt");
  file(".hidden/x/y.txt");
  file("$RECYCLE.BIN/f.txt");
  file(".Quillmere-kosz/d/f.txt");
  // A skipped name counts for a directory as well, so everything below it is inside a skipped
  // entry.
  file("Thumbs.db/inner.txt");  // a directory with a skipped name
  // linkdir points at a real directory, but lstat sees a link, so paths through it count as inside
  // a skipped entry.
  fs::create_directory_symlink("a", at("linkdir"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  struct Case {
    const char* rel;
    bool want;
  };
  // Worked traces: "./a/b/c.txt" stops at "."; "missing/.Quillmere-kosz/f.txt" is false because
  // neither parent exists for lstat; "a/../.hidden/x" reaches ".hidden" as the last component of
  // its parent.
  const Case cases[] = {
      {"c.txt", false},
      {"a/b/c.txt", false},
      {"a/b", false},
      {"./a/b/c.txt", false},
      {".hidden", false},  // the path itself is not looked at
      {".hidden/x/y.txt", true},
      {".hidden/x", true},
      {"$RECYCLE.BIN/f.txt", true},
      {".Quillmere-kosz/d/f.txt", true},
      {"Thumbs.db/inner.txt", true},
      {"linkdir/b/c.txt", true},  // reached through a link
      {"pipe/x", true},
      {"a/b/gone/deeper/f.txt", false},  // parents that cannot be examined are passed over
      {"missing/.Quillmere-kosz/f.txt", false},
      {"a/../.hidden/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InsideSkipped(root_, c.rel), c.want) << c.rel;
    // Both forms of root must give the same answer, since only one slash is ever placed between
    // root and the parent.
    EXPECT_EQ(InsideSkipped(root_ + "/", c.rel), c.want) << c.rel << " (root with a trailing slash)";
  }
}

}  // namespace
}  // namespace qmh::index
