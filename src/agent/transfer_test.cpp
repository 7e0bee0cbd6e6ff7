/*
 * Tests the two free helpers next to the transfer manager. VisibleEntries must keep only files of
 * shared folders, outside the hidden trash and unfinished uploads, in the index's order and with
 * slashes for separators. CategoryPage must keep a page size within bounds and fall back to 200
 * otherwise.
 */
#include "agent/transfer.h"

#include <gtest/gtest.h>

namespace qmh::agent {
namespace {

// The rows are in index order, and shown rows must come out in that same order. So the loop walks
// `seen` with one cursor, and the last check catches any extra entry. The trash name is hidden
// only as a leading path part, and the upload suffix only at the end of the name.
TEST(VisibleEntries, HidesTrashPartFilesAndFoldersNoLongerShared) {
  const std::vector<filesrv::Folder> shared = {{"f1", "/srv/a", "a", false}, {"f2", "/srv/b", "b", true}};
  const struct {
    std::string folder, rel;
    bool shown;
  } rows[] = {
      {"f1", "zdjęcia/lato.jpg", true},
      {"f2", "umowa.pdf", true},
      {"f3", "umowa.pdf", false},  // a folder no longer shared
      {"f1", ".Quillmere-kosz/20261216-101010/x.txt", false},
      {"f1", ".QUILLMERE-KOSZ/20261216-101010/x.txt", false},
      {"f1", ".quillmere-kosz\\20261216-101010\\x.txt", false},
      {"f1", "film.mp4.QMHPART", false},
      {"f1", "film.mp4.qmhpart", false},
      {"f1", "kosz/.quillmere-kosz.txt", true},
      {"f1", "film.qmhpart.mp4", true},
  };
  std::vector<index::File> files;
  for (const auto& r : rows) {
    // Name is the text after the last '/'. With no slash, rfind gives npos and npos + 1 wraps to
    // 0, so "umowa.pdf" keeps its whole text.
    files.push_back(index::File{r.folder, r.rel, r.rel.substr(r.rel.rfind('/') + 1), "documents", 5, {}});
  }
  const auto seen = VisibleEntries(files, shared);
  std::size_t at = 0;
  for (const auto& r : rows) {
    if (!r.shown) continue;
    ASSERT_LT(at, seen.size()) << r.rel;
    EXPECT_EQ(seen[at].Rel, r.rel);
    EXPECT_EQ(seen[at].Folder, r.folder);
    EXPECT_FALSE(seen[at].IsDir);
    ++at;
  }
  EXPECT_EQ(at, seen.size());
}

TEST(VisibleEntries, BackslashesBecomeSlashesAndLetterCaseStays) {
  const auto seen = VisibleEntries({index::File{"f1", "Dokumenty\\Umowa.PDF", "Umowa.PDF", "documents", 7, {}}},
                                   {{"f1", "/srv/a", "a", false}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Rel, "Dokumenty/Umowa.PDF");
  EXPECT_EQ(seen[0].Name, "Umowa.PDF");
  EXPECT_EQ(seen[0].Size, 7);
  EXPECT_EQ(seen[0].Cat, "documents");
}

// -1, 0 and 501 fall back to 200, while both ends, 1 and 500, count as within bounds.
TEST(CategoryPage, RequestedSizeWithinBoundsElseTwoHundred) {
  const struct {
    int64_t in, want;
  } rows[] = {{-1, 200}, {0, 200}, {1, 1}, {500, 500}, {501, 200}, {50, 50}};
  for (const auto& r : rows) EXPECT_EQ(CategoryPage(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace qmh::agent
