/*
 * Table tests for the verbs' argument parsing, their error texts in both languages and the
 * rendering of answers. Expected JSON is compared as the compact dump() text, so the key order in
 * the expected text must match the dump as well as the values.
 */
#include "verbs.h"

#include <gtest/gtest.h>

namespace qmh::ctl {
namespace {

TEST(Verbs, ShareParams) {
  struct Case {
    std::vector<std::string> args;
    // A case with an empty want must fail; any other want is the expected compact JSON.
    std::string want;  // compact JSON; empty: an error
  };
  const Case cases[] = {
      {{"/srv/foto"}, R"({"folders":[{"path":"/srv/foto","read_only":false}]})"},
      {{"/srv/foto:ro", "/srv/dok:rw", "muzyka"},
       R"({"folders":[{"path":"/srv/foto","read_only":true},{"path":"/srv/dok","read_only":false},)"
       R"({"path":"/home/anna/muzyka","read_only":false}]})"},
      {{"/srv/a:b:ro"}, R"({"folders":[{"path":"/srv/a:b","read_only":true}]})"},
      {{"/srv/kopia:ro:rw"}, R"({"folders":[{"path":"/srv/kopia:ro","read_only":false}]})"},
      {{"--none"}, R"({"folders":[]})"},
      {{}, ""},
      {{"/srv/a", "--none"}, ""},
      {{":ro"}, ""},
  };
  for (const auto& c : cases) {
    // Relative paths are resolved against "/home/anna".
    auto got = ShareParams(c.args, "/home/anna", "en");
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->dump(), c.want);
    }
  }
}

TEST(Verbs, PermissionParams) {
  // The defaults for switches not named: delete true, rename false, upload true.
  const auto status = core::Json::parse(R"({"allow_delete":true,"allow_rename":false,"allow_upload":true})");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // compact JSON; "none": nothing to set; empty: an error
  };
  const Case cases[] = {
      {{}, "none"},
      {{"--rename", "on"}, R"({"delete":true,"rename":true,"upload":true})"},
      {{"--delete=off", "--upload", "nie"}, R"({"delete":false,"rename":false,"upload":false})"},
      {{"--upload", "tak", "--upload", "no"}, R"({"delete":true,"rename":false,"upload":false})"},
      {{"--delete"}, ""},
      {{"--delete", "maybe"}, ""},
      {{"--everything", "on"}, ""},
  };
  for (const auto& c : cases) {
    auto got = PermissionParams(c.args, status, "en");
    if (c.want.empty()) {
      // The number of arguments identifies the failing case.
      EXPECT_FALSE(got.ok()) << c.args.size();
    } else if (c.want == "none") {
      ASSERT_TRUE(got.ok());
      // No switch named means ok with no value.
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->dump(), c.want);
    }
  }
}

// Fixes the exact error texts in Polish and English, since users read them as printed.
TEST(Verbs, ErrorsInTheUsersLanguage) {
  const core::Json status = core::Json::object();
  struct Case {
    core::Error err;
    std::string want;
  };
  const Case cases[] = {
      {ShareParams({}, "/", "pl").error(), "share: podaj foldery (np. qmhctl share ~/Zdjęcia) albo --none"},
      {ShareParams({}, "/", "en").error(), "share: name the folders (e.g. qmhctl share ~/Pictures) or --none"},
      {ShareParams({"/a", "--none"}, "/", "en").error(), "share: not a folder: \"--none\" (--none stands alone)"},
      {PermissionParams({"--all", "on"}, status, "pl").error(),
       "permissions: nieznany przełącznik --all (są: --delete, --rename, --upload)"},
      {PermissionParams({"--upload", "maybe"}, status, "en").error(), "permissions: --upload needs on or off"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.want);
}

TEST(Verbs, Rendering) {
  // Only folder f1 is known, so RenderFiles must fall back to the bare id for f9.
  const auto status = core::Json::parse(
      R"({"folders":[{"id":"f1","path":"/srv/foto"}],"allow_delete":false,"allow_rename":true,"allow_upload":false})");
  EXPECT_EQ(RenderPermissions(status, "pl"), "usuwanie nie, zmiana nazw tak, wysyłanie nie");
  EXPECT_EQ(RenderPermissions(status, "en"), "delete no, rename yes, upload no");
  // The second folder has no read_only member, so it renders without "(ro)".
  EXPECT_EQ(RenderFolders(core::Json::parse(R"([{"path":"/srv/foto","read_only":true},{"path":"/srv/dok"}])")),
            "  /srv/foto (ro)\n  /srv/dok\n");
  EXPECT_EQ(RenderFiles(core::Json::parse(R"([{"folder":"f1","rel":"2024/morze.jpg"},{"folder":"f9","rel":"a.txt"}])"),
                        status),
            "/srv/foto/2024/morze.jpg\nf9/a.txt\n");
}

}  // namespace
}  // namespace qmh::ctl
