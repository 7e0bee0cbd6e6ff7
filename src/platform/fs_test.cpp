#include "platform/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MakeDirs, NewFoldersGetTheModeWhateverTheUmask) {
  testing::TempDir d;
  mode_t old = ::umask(077);
  ASSERT_FALSE(MakeDirs(d.path() + "/a/b/c", 0755));
  ::umask(old);
  EXPECT_EQ(modeOf(d.path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(d.path() + "/a/b/c"), 0755u);
  ::chmod((d.path() + "/a").c_str(), 0711);
  ASSERT_FALSE(MakeDirs(d.path() + "/a/b/c/d/", 0700));  // existing folders keep their mode
  EXPECT_EQ(modeOf(d.path() + "/a"), 0711u);
  EXPECT_EQ(modeOf(d.path() + "/a/b/c/d"), 0700u);
}

TEST(MakeDirs, AFileInTheWayIsAnError) {
  testing::TempDir d;
  std::ofstream(d.path() + "/f") << "x";
  auto err = MakeDirs(d.path() + "/f/sub", 0700);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("mkdir " + d.path() + "/f/sub"), std::string::npos) << err.text();
}

TEST(ParentDir, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"a", "."}, {"/a", "/"}, {"/a/b", "/a"}, {"a/b/c", "a/b"}, {"/a/b/", "/a/b"}};
  for (auto [in, want] : cases) EXPECT_EQ(ParentDir(in), want) << in;
}

}  // namespace
}  // namespace qmh::platform
