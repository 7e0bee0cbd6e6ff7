/*
 * Checks PlanTree's file counts, folder lists and name uniqueness for several sizes. It also
 * checks that MakeTree puts every planned file on disk, with real document words, linked pictures
 * and other files of the expected size.
 */
#include "tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/testing.h"

namespace qmh::load {
namespace {

// With 2000 files at 100 per folder, the top, one group and 20 folders make 22. With 100000 files
// there are ten groups of a hundred folders.
TEST(PlanTree, CountsAndFolders) {
  const struct {
    int files, perFolder;
    std::size_t folders;  // the top, the groups and the folders holding files
  } cases[] = {
      {1, 100, 3},
      {100, 100, 3},
      {101, 100, 4},
      {2000, 100, 22},
      {100000, 100, 1 + 10 + 1000},
  };
  for (const auto& c : cases) {
    const Tree t = PlanTree({c.files, c.perFolder, 1});
    EXPECT_EQ(t.Files(), c.files) << c.files;
    EXPECT_EQ(t.folders.size(), c.folders) << c.files;
    EXPECT_EQ(t.folders.front(), "");
    std::set<std::string> names(t.docs.begin(), t.docs.end());
    names.insert(t.images.begin(), t.images.end());
    names.insert(t.others.begin(), t.others.end());
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.files)) << "names repeat";
  }
}

TEST(MakeTree, WritesEveryPlannedFile) {
  core::testing::TempDir dir;
  const std::string root = dir.at("Dom");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto t = MakeTree(root, {2345, 100, 7});
  ASSERT_TRUE(t.ok()) << t.error().text();
  // 2345 files are 234 full blocks of ten plus indices 2340–2344. That gives 3·234+3=705
  // documents, 5·234+2=1172 pictures and 2·234=468 others.
  EXPECT_EQ(t->docs.size(), 705u);
  EXPECT_EQ(t->images.size(), 1172u);
  EXPECT_EQ(t->others.size(), 468u);

  std::size_t onDisk = 0;
  // The originals sit beside root, so only the tree's own files are counted.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) onDisk += e.is_regular_file();
  EXPECT_EQ(onDisk, 2345u);

  const std::string doc = core::testing::ReadFile(root + "/" + t->docs[0]);
  std::size_t words = 0;
  for (const auto& w : t->docWords) words += doc.find(w) != std::string::npos;
  EXPECT_GT(words, 5u) << doc;

  struct stat img {};
  ASSERT_EQ(::stat((root + "/" + t->images.back()).c_str(), &img), 0);
  EXPECT_GT(img.st_nlink, 1u);  // a link to an original, not a copy
  const std::string jpeg = core::testing::ReadFile(root + "/" + t->images.front());
  ASSERT_GT(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
  struct stat other {};
  ASSERT_EQ(::stat((root + "/" + t->others.front()).c_str(), &other), 0);
  // Other files link to the blobs of 8 to 64 KiB.
  EXPECT_GE(other.st_size, 8192);
  EXPECT_LE(other.st_size, 65536);
}

}  // namespace
}  // namespace qmh::load
