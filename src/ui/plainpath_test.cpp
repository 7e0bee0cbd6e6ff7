/*
 * Tests the link-refusing walks against a temporary tree that has a linked folder in the middle, a
 * linked file and a link to the tree's top. Each row names the outcome it expects: opened, refused
 * as kUnsafePath, or missing with ENOENT. For opened paths, the descriptors are compared by device
 * and inode with what lstat finds at the name.
 */
#include "ui/plainpath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing.h"

namespace qmh::ui {
namespace {

// These count as outside: a shared text prefix (domek), a different letter case, and a ".." that
// leaves the folder. "/" contains everything.
TEST(UnderDir, ExactElements) {
  const struct {
    std::string dir, path;
    bool under;
  } rows[] = {
      {"/srv/dom", "/srv/dom", true},          {"/srv/dom", "/srv/dom/a", true},
      {"/srv/dom/", "/srv/dom/a/b", true},     {"/srv/dom", "/srv/domek/a", false},
      {"/srv/dom", "/srv/Dom/a", false},       {"/srv/dom", "/srv/dom/../x", false},
      {"/", "/anything", true},
  };
  for (const auto& r : rows) EXPECT_EQ(UnderDir(r.dir, r.path), r.under) << r.dir << " " << r.path;
}

class PlainPathTest : public ::testing::Test {
 protected:
  // dom/a/b/plik.txt, obcy/tajne.txt; dom/a/skrot -> obcy, dom/a/b/link.txt -> plik.txt,
  // dom-link -> dom.
  void SetUp() override {
    root_ = tmp_.path() + "/dom";
    std::filesystem::create_directories(root_ + "/a/b");
    std::ofstream(root_ + "/a/b/plik.txt") << "x";
    std::filesystem::create_directories(tmp_.path() + "/obcy");
    std::ofstream(tmp_.path() + "/obcy/tajne.txt") << "x";
    ASSERT_EQ(::symlink((tmp_.path() + "/obcy").c_str(), (root_ + "/a/skrot").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/a/b/plik.txt").c_str(), (root_ + "/a/b/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(root_.c_str(), (tmp_.path() + "/dom-link").c_str()), 0);
  }

  enum Want { kPlain, kUnsafe, kMissing };
  // Turns an error into a pass or a fail for the expected outcome. kMissing also requires that the
  // error is not kUnsafePath, so a missing element is told apart from a refused one.
  static void Expect(const core::Error& err, Want want) {
    switch (want) {
      case kPlain:
        EXPECT_FALSE(err) << err.text();
        break;
      case kUnsafe:
        EXPECT_TRUE(err.Is(kUnsafePath)) << err.text();
        break;
      case kMissing: {
        const auto* e = err.As<core::Errno>();
        EXPECT_TRUE(e != nullptr && e->code == ENOENT && !err.Is(kUnsafePath)) << err.text();
        break;
      }
    }
  }

  core::testing::TempDir tmp_;
  std::string root_;
};

// Whether `fd` is the item at `path` (found by lstat).
bool Same(int fd, const std::string& path) {
  // lstat does not follow a final link, so a descriptor reached through a link would not match the
  // link's own inode.
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST_F(PlainPathTest, ChainFromTheTopRefusesLinksAnywhere) {
  // The three "the item is a link" rows use O_PATH, O_PATH | O_NOFOLLOW and O_RDONLY, and each
  // must still be refused. The "missing" row fails at nowy, before x.txt is reached.
  const struct {
    const char* what;
    std::string path;
    int flags;
    Want want;
  } rows[] = {
      {"a file two levels down", root_ + "/a/b/plik.txt", O_PATH, kPlain},
      {"a folder, readable", root_ + "/a/", O_RDONLY | O_DIRECTORY, kPlain},
      {"the top itself", "/", O_PATH, kPlain},
      {"a link above the folder", tmp_.path() + "/dom-link/a/b", O_PATH | O_DIRECTORY, kUnsafe},
      {"a link in the middle", root_ + "/a/skrot/tajne.txt", O_RDONLY, kUnsafe},
      {"the item is a link, O_PATH", root_ + "/a/b/link.txt", O_PATH, kUnsafe},
      {"the item is a link, O_PATH | O_NOFOLLOW", root_ + "/a/b/link.txt", O_PATH | O_NOFOLLOW, kUnsafe},
      {"the item is a link, read", root_ + "/a/b/link.txt", O_RDONLY, kUnsafe},
      {"relative", "dom/a", O_PATH, kUnsafe},
      {"missing", root_ + "/a/nowy/x.txt", O_PATH, kMissing},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = OpenPlainChain(r.path, r.flags);
    // An ok result becomes an empty error, so both outcomes go through Expect.
    Expect(c.ok() ? core::Error() : c.error(), r.want);
    if (!c.ok()) continue;
    EXPECT_TRUE(Same(c->item.get(), r.path));
    // The directories it was reached through, "/" first.
    std::vector<std::string> above;
    // The expected parents are "/" and then each prefix of the cleaned path that ends before a
    // later '/'. For /t/dom/a/b/plik.txt these are /, /t, /t/dom, /t/dom/a and /t/dom/a/b. For "/"
    // itself there are none.
    if (c->path != "/") above.push_back("/");
    for (auto at = c->path.find('/', 1); at != std::string::npos; at = c->path.find('/', at + 1)) {
      above.push_back(c->path.substr(0, at));
    }
    ASSERT_EQ(c->above.size(), above.size());
    for (std::size_t i = 0; i < above.size(); ++i) EXPECT_TRUE(Same(c->above[i].get(), above[i])) << above[i];
  }
}

TEST_F(PlainPathTest, BelowAFolderRefusesLinksAndClimbing) {
  // The tree's top is opened as a chain, and its item is the base for every relative row.
  auto dom = OpenPlainChain(root_, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dom.ok()) << dom.error().text();
  // "a/../../obcy" is refused at its "..". "/etc" splits into an empty first element, which is
  // refused before anything is opened.
  const struct {
    const char* what;
    std::string rel;
    Want want;
  } rows[] = {
      {"the folder again", "", kPlain},
      {"a file two levels down", "a/b/plik.txt", kPlain},
      {"through a linked folder", "a/skrot/tajne.txt", kUnsafe},
      {"the item is a link", "a/b/link.txt", kUnsafe},
      {"climbing out with ..", "a/../../obcy", kUnsafe},
      {"an absolute path", "/etc", kUnsafe},
      {"missing", "a/nowy/x.txt", kMissing},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto fd = OpenPlainBelow(dom->item.get(), r.rel, O_PATH);
    Expect(fd.ok() ? core::Error() : fd.error(), r.want);
    if (fd.ok()) {
      // An empty rel must give back the folder itself.
      EXPECT_TRUE(Same(fd->get(), r.rel.empty() ? root_ : root_ + "/" + r.rel));
    }
  }
}

}  // namespace
}  // namespace qmh::ui
