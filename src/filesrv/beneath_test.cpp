#include "filesrv/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>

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
  Fd root(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  struct Case {
    const char* rel;
    int flags;
    int wantErrno;  // 0: opens
  };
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
  auto fd = OpenBeneath(root.get(), "l", O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  auto p = FdPath(fd->get());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, t.at("l"));
}

}  // namespace
}  // namespace qmh::filesrv
