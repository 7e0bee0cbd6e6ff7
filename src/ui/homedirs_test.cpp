#include "ui/homedirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/testing.h"

namespace qmh::ui {
namespace {

namespace fs = std::filesystem;

class HomeDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = fs::canonical(tmp_.path()).string();
    home_ = base_ + "/home";
    for (const char* d : {"home/Zdjęcia", "home/dokumenty", "home/Alfa/Beta", "home/.ukryty", "outside/secret"}) {
      fs::create_directories(base_ + "/" + d);
    }
    ASSERT_TRUE(core::testing::WriteFile(home_ + "/plik.txt", "x"));
    fs::create_symlink(base_ + "/outside", home_ + "/ucieczka");
    fs::create_symlink(home_ + "/Alfa/Beta", home_ + "/skrót");
    fs::create_symlink(home_ + "/plik.txt", home_ + "/do-pliku");
    fs::create_symlink(home_ + "/nie-ma", home_ + "/zerwany");
  }

  core::testing::TempDir tmp_;
  std::string base_, home_;
};

TEST_F(HomeDirs, ListsFoldersOnlyByName) {
  auto l = ListHomeFolder(home_, "");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->path, home_);
  EXPECT_EQ(l->name, "home");
  EXPECT_FALSE(l->parent.has_value());
  // Dot entries, files, links to files, broken links and links out of the home are
  // left out; a link to a folder inside appears with the folder's own path.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : l->dirs) got.emplace_back(d.name, d.path);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Alfa", home_ + "/Alfa"},
      {"dokumenty", home_ + "/dokumenty"},
      {"skrót", home_ + "/Alfa/Beta"},
      {"Zdjęcia", home_ + "/Zdjęcia"},
  };
  EXPECT_EQ(got, want);

  const core::Json j = ListingJson(*l);
  EXPECT_TRUE(j["parent"].is_null());
  EXPECT_EQ(j["dirs"][0]["name"], "Alfa");
  EXPECT_EQ(j["dirs"][0]["path"], home_ + "/Alfa");
}

TEST_F(HomeDirs, SubfolderHasParent) {
  for (const std::string& p : {home_ + "/Alfa", home_ + "/Alfa/", home_ + "/dokumenty/../Alfa"}) {
    auto l = ListHomeFolder(home_, p);
    ASSERT_TRUE(l.ok()) << p;
    EXPECT_EQ(l->path, home_ + "/Alfa");
    EXPECT_EQ(l->name, "Alfa");
    EXPECT_EQ(l->parent, std::optional<std::string>(home_));
    ASSERT_EQ(l->dirs.size(), 1u);
    EXPECT_EQ(l->dirs[0].name, "Beta");
  }
  // A home given with a link or a trailing slash is canonicalised first.
  fs::create_symlink(home_, base_ + "/home-link");
  auto l = ListHomeFolder(base_ + "/home-link/", home_ + "/Alfa");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->parent, std::optional<std::string>(home_));
  EXPECT_EQ(ListingJson(*l)["parent"], home_);
}

TEST_F(HomeDirs, Refusals) {
  const std::string cases[] = {
      "..",                          // relative
      "Alfa",                        // relative
      home_ + "/..",                 // the home's parent
      base_ + "/outside",            // absolute, outside
      home_ + "/ucieczka",           // a link leading out
      home_ + "/ucieczka/secret",    // through that link
      home_ + "/nie-ma",             // missing
      home_ + "/plik.txt",           // a file
      home_ + "/zerwany",            // a broken link
      base_ + "/homeX",              // shares the home's prefix only
      "/",
  };
  fs::create_directories(base_ + "/homeX");
  for (const std::string& p : cases) {
    auto l = ListHomeFolder(home_, p);
    ASSERT_FALSE(l.ok()) << p;
    EXPECT_EQ(l.error().text(), kCodeInvalidFolder) << p;
  }
  EXPECT_FALSE(ListHomeFolder("", "").ok());
  EXPECT_FALSE(ListHomeFolder(base_ + "/nie-ma", "").ok());
}

TEST_F(HomeDirs, UnreadableFolderRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ASSERT_EQ(::chmod((home_ + "/Alfa").c_str(), 0), 0);
  EXPECT_FALSE(ListHomeFolder(home_, home_ + "/Alfa").ok());
  ::chmod((home_ + "/Alfa").c_str(), 0755);
}

}  // namespace
}  // namespace qmh::ui
