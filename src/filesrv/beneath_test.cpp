/*
 * Tests the confined opens against a tree that holds links pointing up, outside, to an absolute
 * path and back inside, plus a FIFO. Each case checks whether the open succeeds, or which errno or
 * server error the refusal carries.
 */
#include "filesrv/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "filesrv/errors.h"
#include "filesrv/testing.h"

namespace qmh::filesrv {
namespace {

TEST(OpenBeneath, RefusesEveryWayOut) {
  testing::Tree out;
  out.file("secret", "x");
  testing::Tree t;
  t.file("d/f", "in");
  t.link("d/up", "..");
  t.link("out", out.path());
  t.link("abs", "/etc");
  t.link("inside", "d");
  // The anchor is opened with plain open, so only OpenBeneath is under test here.
  Fd root(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  struct Case {
    const char* rel;
    int flags;
    int wantErrno;  // 0: opens
  };
  // Absolute paths, including ones through /proc, fail with EXDEV. Any symbolic link met while
  // resolving fails with ELOOP, even one that ends inside the tree.
  const Case cases[] = {
      {"d/f", O_RDONLY, 0},
      {"", O_PATH, 0},
      {"d", O_RDONLY | O_DIRECTORY, 0},
      {"../", O_PATH, EXDEV},
      {"d/../../x", O_PATH, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"out/secret", O_RDONLY, ELOOP},
      {"abs/passwd", O_RDONLY, ELOOP},
      {"inside/f", O_RDONLY, ELOOP},  // even links that stay inside
      {"d/up/d/f", O_RDONLY, ELOOP},
      {"out", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"/proc/self/root/etc/passwd", O_RDONLY, EXDEV},
      {"missing", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(root.get(), c.rel, c.flags);
    if (c.wantErrno == 0) {
      EXPECT_TRUE(fd.ok()) << c.rel << ": " << fd.error().text();
    } else {
      ASSERT_FALSE(fd.ok()) << c.rel;
      EXPECT_TRUE(HasErrno(fd.error(), c.wantErrno)) << c.rel << ": " << fd.error().text();
    }
  }
}

TEST(OpenBeneath, LastLinkItselfWithPathAndNoFollow) {
  testing::Tree t;
  t.link("l", "/etc/passwd");
  Fd root(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // With O_PATH and O_NOFOLLOW the final link itself is opened rather than its target, so FdPath
  // reports the link's own place in the tree.
  auto fd = OpenBeneath(root.get(), "l", O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  auto p = FdPath(fd->get());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, t.at("l"));
}

// The road every read of a shared file takes: only a regular file comes back, and a
// FIFO answers at once instead of waiting for a writer.
TEST(OpenFileBeneath, OnlyRegularFiles) {
  testing::Tree out;
  out.file("secret", "x");
  testing::Tree t;
  t.file("d/f", "in");
  t.link("out", out.path());
  t.link("f-link", t.at("d/f"));
  // The FIFO has no writer; opened with O_NONBLOCK it returns at once and is then refused because
  // it is not a regular file.
  ASSERT_EQ(::mkfifo(t.at("pipe").c_str(), 0600), 0);
  auto root = OpenFolder(t.path());
  ASSERT_TRUE(root.ok()) << root.error().text();
  struct Case {
    const char* rel;
    const core::Error* want;  // nullptr: opens
    int wantErrno;
  };
  // f-link points into the tree yet still gives ELOOP, because the final component is a link.
  const Case cases[] = {
      {"d/f", nullptr, 0},           {"d", &ErrIsDir, 0},        {"pipe", &ErrNotFound, 0},
      {"out/secret", nullptr, ELOOP}, {"f-link", nullptr, ELOOP}, {"../x", nullptr, EXDEV},
  };
  for (const auto& c : cases) {
    auto fd = OpenFileBeneath(root->get(), c.rel);
    if (c.want == nullptr && c.wantErrno == 0) {
      ASSERT_TRUE(fd.ok()) << c.rel << ": " << fd.error().text();
      // The descriptor handed back must have O_NONBLOCK cleared.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.rel;
    } else if (c.want != nullptr) {
      ASSERT_FALSE(fd.ok()) << c.rel;
      EXPECT_EQ(fd.error(), *c.want) << c.rel << ": " << fd.error().text();
    } else {
      ASSERT_FALSE(fd.ok()) << c.rel;
      EXPECT_TRUE(HasErrno(fd.error(), c.wantErrno)) << c.rel << ": " << fd.error().text();
    }
  }
}

}  // namespace
}  // namespace qmh::filesrv
