/*
 * Tests user-dirs parsing and the suggestion list built from it. The first test parses single
 * lines with home "/home/u" and checks either the expanded value or that no entry exists. The
 * second builds a temporary home holding two folders and one plain file. It then checks the order,
 * keys, icons, names, paths and existence flags of the resulting suggestions.
 */
#include "ui/suggested.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/testing.h"

namespace qmh::ui {
namespace {

TEST(UserDirs, Parse) {
  struct Case {
    const char* line;
    const char* key;
    const char* want;  // nullptr: no entry
  };
  // The cases cover spaces around "=", escaped quotes, a bare $HOME, the $HOMEx prefix, a relative
  // value, an unquoted value and a commented line.
  const Case cases[] = {
      {R"(XDG_MUSIC_DIR="$HOME/Muzyka")", "XDG_MUSIC_DIR", "/home/u/Muzyka"},
      {R"(XDG_MUSIC_DIR="/mnt/dane/Muzyka")", "XDG_MUSIC_DIR", "/mnt/dane/Muzyka"},
      {R"(  XDG_MUSIC_DIR = "$HOME/A \"b\""  )", "XDG_MUSIC_DIR", "/home/u/A \"b\""},
      {R"(XDG_MUSIC_DIR="$HOME")", "XDG_MUSIC_DIR", "/home/u"},
      {R"(XDG_MUSIC_DIR="$HOMEx/a")", "XDG_MUSIC_DIR", nullptr},
      {R"(XDG_MUSIC_DIR="Muzyka")", "XDG_MUSIC_DIR", nullptr},
      {R"(XDG_MUSIC_DIR=$HOME/Muzyka)", "XDG_MUSIC_DIR", nullptr},
      {R"(# XDG_MUSIC_DIR="$HOME/Muzyka")", "XDG_MUSIC_DIR", nullptr},
  };
  for (const Case& c : cases) {
    auto m = ParseUserDirs(c.line, "/home/u");
    auto it = m.find(c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(it, m.end()) << c.line;
    } else {
      ASSERT_NE(it, m.end()) << c.line;
      EXPECT_EQ(it->second, c.want) << c.line;
    }
  }
}

TEST(Suggested, OrderKeysAndUnresolvedRows) {
  core::testing::TempDir home;
  ::mkdir(home.at("Obrazy").c_str(), 0755);
  ::mkdir(home.at("Pulpit").c_str(), 0755);
  // Pobrane is a regular file, so its row is kept with exists false; Muzyka is never created and
  // likewise reports false.
  home.write("Pobrane", "a file, not a folder");
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_MUSIC_DIR=\"$HOME/Muzyka\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n"
      "XDG_DESKTOP_DIR=\"$HOME/Pulpit/\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/\"\n"  // the home itself: disabled
      "XDG_PICTURES_DIR=\"$HOME/Obrazy\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/Szablony\"\n";
  auto got = SuggestedFolders(text, home.path());
  struct Want {
    const char* key;
    const char* icon;
    const char* name;
    bool exists;
  };
  // The order follows kRows, not the file: documents is dropped as the home itself, and templates
  // has no row.
  const Want want[] = {
      {"photos", "🖼️", "Obrazy", true},
      {"desktop", "🖥️", "Pulpit", true},
      {"downloads", "⬇️", "Pobrane", false},
      {"music", "🎵", "Muzyka", false},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].icon, want[i].icon);
    EXPECT_EQ(got[i].name, want[i].name);
    // Pulpit's trailing slash is cleaned away, so its path equals home.at("Pulpit").
    EXPECT_EQ(got[i].path, home.at(want[i].name));
    EXPECT_EQ(got[i].exists, want[i].exists) << want[i].key;
  }
}

}  // namespace
}  // namespace qmh::ui
