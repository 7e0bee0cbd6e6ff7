/*
 * Tests Snapshot, Lost and IsPrefixOf on small files and hand-made fingerprints, covering the
 * trash folder, part files in other letter cases, duplicate content and missing files.
 */
#include "tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/testing.h"

namespace qmh::faults {
namespace {

TEST(Tree, SnapshotLeavesOutTheProgramsWorkingFiles) {
  agent::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("a/.Quillmere-kosz/1"));
  dir.write("a/x.txt", "x");
  dir.write("a/.Quillmere-kosz/1/y.txt", "y");
  // The trash's item list is dropped even inside the trash folder, while the trashed file beside
  // it is kept.
  dir.write("a/.Quillmere-kosz/.qmh-items", "{}\n");
  dir.write("a/z.bin.QMHpart", "zz");
  const auto snap = Snapshot(dir.file("a"));
  // Only x.txt and the trashed y.txt remain; the upper-case part file is gone as well.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("x.txt").size, 1u);
  EXPECT_TRUE(snap.count(".Quillmere-kosz/1/y.txt"));
}

TEST(Tree, LostCountsContentNotPlaces) {
  // Lost only compares digests, so short arbitrary strings stand in for them.
  const FileSum a{"A", 1}, b{"B", 1};
  const struct {
    const char* what;
    std::map<std::string, FileSum> before, after;
    std::vector<std::string> lost;
  } cases[] = {
      {"unchanged", {{"x", a}, {"y", b}}, {{"x", a}, {"y", b}}, {}},
      {"moved to the trash", {{"x", a}}, {{"kosz/x", a}}, {}},
      {"a new file", {{"x", a}}, {{"x", a}, {"n", b}}, {}},
      {"damaged", {{"x", a}}, {{"x", b}}, {"x"}},
      {"one of two copies gone", {{"x", a}, {"y", a}}, {{"x", a}}, {"y"}},
      {"gone", {{"x", a}, {"y", b}}, {{"y", b}}, {"x"}},
  };
  // Expected paths come in before's sorted order, matching how Lost walks `before`.
  for (const auto& c : cases) EXPECT_EQ(Lost(c.before, c.after), c.lost) << c.what;
}

TEST(Tree, PrefixComparesTheLeadingBytes) {
  agent::testing::TempDir dir;
  dir.write("whole", "abcdef");
  const struct {
    const char* part;
    bool prefix;
  } cases[] = {{"", true}, {"abc", true}, {"abcdef", true}, {"abd", false}, {"abcdefg", false}};
  for (const auto& c : cases) {
    dir.write("part", c.part);
    EXPECT_EQ(IsPrefixOf(dir.file("part"), dir.file("whole")), c.prefix) << c.part;
  }
  // No part file means file_size fails, which gives false rather than an exception.
  EXPECT_FALSE(IsPrefixOf(dir.file("missing"), dir.file("whole")));
}

}  // namespace
}  // namespace qmh::faults
