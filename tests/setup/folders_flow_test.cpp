// Shared folders, permissions and suggestions through the agent's method table, on a
// computer set up at qmh-cloud.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace qmh::setup {
namespace {

class Folders : public SetupTest {
 protected:
  // Creates the folder and any parents under share and returns its absolute path.
  std::string Dir(const std::string& rel) {
    std::filesystem::create_directories(dir_.file("share/" + rel));
    return dir_.file("share/" + rel);
  }
};

TEST_F(Folders, SetFoldersParamsResultsAndRefusals) {
  SetUpComputer(NewEmail(), "hasło-do-konta");
  const std::string a = Dir("Zdjęcia"), b = Dir("Dokumenty");
  agent::testing::LogCapture log;
  struct Case {
    const char* name;
    core::Json params;
    std::string want;
  };
  // Keys are matched without regard to case: the last case uses Folders, PATH and Read_Only and is
  // accepted.
  const Case cases[] = {
      {"not a list", {{"folders", "a"}}, "bad_request"},
      {"path of the wrong type", {{"folders", {{{"path", 5}}}}}, "bad_request"},
      {"third entry refused", {{"folders", {{{"path", a}}, {{"path", b}}, {{"path", "/usr/share"}}}}}, "invalid_folder"},
      {"network path", {{"folders", {{{"path", "//nas/zdjecia"}}}}}, "invalid_folder"},
      {"missing", {{"folders", {{{"path", a + "/brak"}}}}}, "invalid_folder"},
      {"keys in capitals", {{"Folders", {{{"PATH", a}, {"Read_Only", true}}, {{"path", b}}}}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("set_folders", c.params), c.want) << c.name;
  // The refused third entry is logged in Polish with its path, followed by /usr in parentheses.
  EXPECT_NE(log.text().find("udostępnianie odrzucone: /usr/share (/usr)"), std::string::npos) << log.text();

  core::Json result;
  // The trailing slash on b is dropped and the given order is kept, so result[0] is Dokumenty with
  // path exactly b.
  ASSERT_EQ(Call("set_folders", {{"folders", {{{"path", b + "/"}}, {{"path", a}, {"read_only", true}}}}}, &result), "ok");
  const core::Json st = Status();
  EXPECT_EQ(result, st["folders"]);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]["path"], b);
  EXPECT_EQ(result[0]["name"], "Dokumenty");
  EXPECT_EQ(result[0]["read_only"], false);
  EXPECT_EQ(result[1]["name"], "Zdjęcia");
  EXPECT_EQ(result[1]["read_only"], true);
  // Each folder gets an id of 36 characters, the length of a hyphenated UUID.
  EXPECT_EQ(result[0]["id"].get<std::string>().size(), 36u);
  // Saving folders moves the phase from folders to ready.
  EXPECT_EQ(st["phase"], "ready");
}

TEST_F(Folders, PermissionsAndSuggestions) {
  SetUpComputer(NewEmail(), "hasło-do-konta");
  // Permission keys are also case-insensitive, and a key left out stays off: rename was not given
  // and reads false.
  EXPECT_EQ(Call("set_permissions", {{"Delete", true}, {"upload", true}}), "ok");
  core::Json st = Status();
  EXPECT_EQ(st["allow_delete"], true);
  EXPECT_EQ(st["allow_rename"], false);
  EXPECT_EQ(st["allow_upload"], true);
  EXPECT_EQ(Call("set_permissions", {{"delete", "tak"}}), "bad_request");
  EXPECT_EQ(Call("set_permissions", nullptr), "ok");  // no params: everything off
  st = Status();
  EXPECT_EQ(st["allow_delete"], false);
  EXPECT_EQ(st["allow_upload"], false);

  const std::string home = dir_.file("home");
  std::filesystem::create_directories(home + "/Obrazy");
  std::filesystem::create_directories(dir_.file("config"));
  // Only pictures and music are configured. The music folder is never created, so it is still
  // suggested, with exists false.
  dir_.write("config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Obrazy\"\nXDG_MUSIC_DIR=\"$HOME/Muzyka\"\n");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
  // HOME and XDG_CONFIG_HOME now point into the temp folder, so the suggestions come from the
  // user-dirs file just written there.
  core::Json suggested;
  ASSERT_EQ(Call("suggested_folders", nullptr, &suggested), "ok");
  EXPECT_EQ(suggested, core::Json::parse(R"([{"key":"photos","icon":"🖼️","name":"Obrazy","path":")" + home +
                                         R"(/Obrazy","exists":true},{"key":"music","icon":"🎵","name":"Muzyka","path":")" +
                                         home + R"(/Muzyka","exists":false}])"));
}

}  // namespace
}  // namespace qmh::setup
