/*
 * Checks that OpenRegular opens only a regular file and returns at once for a symbolic link, FIFO,
 * directory or missing path, and that File hands its descriptor on when moved and closes it when
 * assigned over.
 */
#include "index/text/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "index/text/testing.h"

namespace qmh::index::text {
namespace {

TEST(OpenRegular, OpensOnlyRegularFilesWithoutWaiting) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.file("a.txt", "abc");
  ASSERT_EQ(::symlink(file.c_str(), dir.at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);  // opening it blocking would wait for a writer
  ::mkdir(dir.at("dir").c_str(), 0700);

  struct Case {
    const char* name;
    bool opens;
  };
  // The link fails at open because its last element is not followed; the FIFO and the directory
  // open but are refused by the file-type check.
  const Case cases[] = {{"a.txt", true}, {"link", false}, {"fifo", false}, {"dir", false}, {"missing", false}};
  for (const Case& c : cases) {
    File f = OpenRegular(dir.at(c.name));
    EXPECT_EQ(f.open(), c.opens) << c.name;
  }
}

TEST(File, MovesOwnership) {
  testing::TempDir dir;
  File a = OpenRegular(dir.file("a", "x"));
  ASSERT_TRUE(a.open());
  const int fd = a.fd();
  File b(std::move(a));
  EXPECT_FALSE(a.open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.fd(), fd);
  b = File();
  EXPECT_FALSE(b.open());
  EXPECT_LT(::fcntl(fd, F_GETFD), 0);  // closed
}

}  // namespace
}  // namespace qmh::index::text
