/*
 * Covers the parsing rules of user-dirs.dirs, the order and existence flags of suggestions and
 * their JSON form, and the empty result when no file exists.
 */
#include "agent/suggested.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing.h"

namespace qmh::agent {
namespace {

using testing::TempDir;

TEST(Suggested, ParseUserDirs) {
  // The lines exercise leading blanks, blanks around '=', a CRLF ending, escaped quotes, a bare
  // "$HOME", and three kinds of skipped value.
  const std::string text =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Pulpit\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\r\n"
      "  XDG_PICTURES_DIR = \"/data/Obrazy\"  \n"
      "XDG_MUSIC_DIR=\"$HOME\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/Wideo \\\"nowe\\\"\"\n"
      "XDG_DOCUMENTS_DIR=$HOME/Dokumenty\n"      // unquoted: skipped
      "XDG_TEMPLATES_DIR=\"relative/path\"\n"    // neither $HOME nor absolute: skipped
      "XDG_PUBLICSHARE_DIR=\"$HOMEWORK\"\n"      // not $HOME: skipped
      "broken line\n";
  // "$HOME" on its own is kept by the parser; only suggestedFolders filters out entries equal to
  // home.
  const std::map<std::string, std::string> want = {
      {"XDG_DESKTOP_DIR", "/home/anna/Pulpit"},
      {"XDG_DOWNLOAD_DIR", "/home/anna/Pobrane"},
      {"XDG_PICTURES_DIR", "/data/Obrazy"},
      {"XDG_MUSIC_DIR", "/home/anna"},
      {"XDG_VIDEOS_DIR", "/home/anna/Wideo \"nowe\""},
  };
  EXPECT_EQ(parseUserDirs(text, "/home/anna"), want);
}

TEST(Suggested, TableOrderAndExistence) {
  TempDir d;
  const std::string home = d.file("home");
  std::filesystem::create_directories(home + "/Obrazy");
  std::filesystem::create_directories(home + "/Dokumenty");
  std::filesystem::create_directories(d.file("config"));
  // The file lists names out of table order. Desktop resolves to home itself, and videos is not
  // set at all.
  d.write("config/user-dirs.dirs",
          "XDG_MUSIC_DIR=\"$HOME/Muzyka\"\n"
          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumenty\"\n"
          "XDG_DESKTOP_DIR=\"$HOME/\"\n"  // the home folder itself: not resolved
          "XDG_PICTURES_DIR=\"$HOME/Obrazy\"\n"
          "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n");
  // Photos and word exist because they were created above, so exists is true. Downloads and music
  // do not, so it is false.
  const std::vector<Suggested> want = {
      {"photos", "\U0001F5BC\uFE0F", "Obrazy", home + "/Obrazy", true},
      {"word", "\U0001F4C4", "Dokumenty", home + "/Dokumenty", true},
      {"downloads", "\u2B07\uFE0F", "Pobrane", home + "/Pobrane", false},
      {"music", "\U0001F3B5", "Muzyka", home + "/Muzyka", false},
  };
  EXPECT_EQ(suggestedFolders(home, d.file("config")), want);
  // Pins the JSON key order: key, icon, name, path, exists.
  EXPECT_EQ(core::OrderedJson(want[0]).dump(),
            R"({"key":"photos","icon":"🖼️","name":"Obrazy","path":")" + home + R"(/Obrazy","exists":true})");
}

TEST(Suggested, NoUserDirsFileNoSuggestions) {
  TempDir d;
  // The config folder does not even exist, so the read gives empty text.
  EXPECT_TRUE(suggestedFolders(d.file("home"), d.file("config")).empty());
}

}  // namespace
}  // namespace qmh::agent
