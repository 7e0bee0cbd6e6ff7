/*
 * Tests the file-system helpers inside temporary folders. It covers MakeDirs under a restrictive
 * umask and over existing folders, a file blocking the path, ParentDir's forms, and which kinds of
 * entry OpenRegular accepts.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

TEST(MakeDirs, NewFoldersGetTheModeWhateverTheUmask) {
  testing::TempDir d;
  // Umask 077 would turn 0755 into 0700 if mkdir alone set the mode.
  mode_t old = ::umask(077);
  ASSERT_FALSE(MakeDirs(d.path() + "/a/b/c", 0755));
  ::umask(old);
  EXPECT_EQ(modeOf(d.path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(d.path() + "/a/b/c"), 0755u);
  ::chmod((d.path() + "/a").c_str(), 0711);
  // The trailing slash is accepted. The new folder d gets 0700 while the chmod-ed a stays 0711.
  ASSERT_FALSE(MakeDirs(d.path() + "/a/b/c/d/", 0700));  // existing folders keep their mode
  EXPECT_EQ(modeOf(d.path() + "/a"), 0711u);
  EXPECT_EQ(modeOf(d.path() + "/a/b/c/d"), 0700u);
}

TEST(MakeDirs, AFileInTheWayIsAnError) {
  testing::TempDir d;
  std::ofstream(d.path() + "/f") << "x";
  auto err = MakeDirs(d.path() + "/f/sub", 0700);
  ASSERT_TRUE(err);
  // "f" is an existing file, so its mkdir gives EEXIST and the error names the next component.
  EXPECT_NE(err.text().find("mkdir " + d.path() + "/f/sub"), std::string::npos) << err.text();
}

TEST(ParentDir, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"a", "."}, {"/a", "/"}, {"/a/b", "/a"}, {"a/b/c", "a/b"}, {"/a/b/", "/a/b"}};
  for (auto [in, want] : cases) EXPECT_EQ(ParentDir(in), want) << in;
}

TEST(OpenRegular, OpensOnlyRegularFilesWithoutWaiting) {
  testing::TempDir d;
  const std::string file = d / "a.txt";
  std::ofstream(file) << "abc";
  ASSERT_EQ(::symlink(file.c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);  // a blocking open would wait for a writer
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"a.txt", true}, {"link", false}, {"fifo", false}, {"dir", false}, {"missing", false}};
  for (const auto& c : cases) {
    auto fd = OpenRegular(d / c.name);
    EXPECT_EQ(fd.ok(), c.opens) << c.name;
    if (fd.ok()) {
      // A returned descriptor must be back in blocking mode.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
    }
  }
  // The link and the missing file fail with errno errors, so only the FIFO and the folder map to
  // kNotRegularFile.
  EXPECT_TRUE(OpenRegular(d / "fifo").error().Is(kNotRegularFile));
  EXPECT_TRUE(OpenRegular(d / "dir").error().Is(kNotRegularFile));
}

}  // namespace
}  // namespace qmh::platform
