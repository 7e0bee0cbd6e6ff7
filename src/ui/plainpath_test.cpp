#include "ui/plainpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing.h"

namespace qmh::ui {
namespace {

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

TEST(PlainPath, LinksAnywhereOnTheWayAreRefused) {
  core::testing::TempDir tmp;
  const std::string root = tmp.path() + "/dom";
  std::filesystem::create_directories(root + "/a/b");
  std::ofstream(root + "/a/b/plik.txt") << "x";
  std::filesystem::create_directories(tmp.path() + "/obcy");
  std::ofstream(tmp.path() + "/obcy/tajne.txt") << "x";
  ASSERT_EQ(::symlink((tmp.path() + "/obcy").c_str(), (root + "/a/skrot").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a/b/plik.txt").c_str(), (root + "/a/b/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (tmp.path() + "/dom-link").c_str()), 0);

  enum Want { kPlain, kUnsafe, kOtherError };
  const struct {
    const char* what;
    std::string root, path;
    bool missingAllowed;
    Want want;
  } rows[] = {
      {"the root itself", root, root, false, kPlain},
      {"a file two levels down", root, root + "/a/b/plik.txt", false, kPlain},
      {"through a linked folder", root, root + "/a/skrot/tajne.txt", false, kUnsafe},
      {"the item is a link", root, root + "/a/b/link.txt", false, kUnsafe},
      {"the root is a link", tmp.path() + "/dom-link", tmp.path() + "/dom-link/a", false, kUnsafe},
      {"outside the root", root, tmp.path() + "/obcy/tajne.txt", false, kUnsafe},
      {"climbing out with ..", root, root + "/a/../../obcy", false, kUnsafe},
      {"missing, allowed", root, root + "/a/nowy/x.txt", true, kPlain},
      {"missing, not allowed", root, root + "/a/nowy/x.txt", false, kOtherError},
      {"a relative root", "dom", "dom/a", false, kUnsafe},
  };
  for (const auto& r : rows) {
    const core::Error err = PlainPath(r.root, r.path, r.missingAllowed);
    switch (r.want) {
      case kPlain:
        EXPECT_FALSE(err) << r.what << ": " << err.text();
        break;
      case kUnsafe:
        EXPECT_TRUE(err.Is(kUnsafePath)) << r.what << ": " << err.text();
        break;
      case kOtherError:
        EXPECT_TRUE(err && !err.Is(kUnsafePath)) << r.what << ": " << err.text();
        break;
    }
  }
}

}  // namespace
}  // namespace qmh::ui
