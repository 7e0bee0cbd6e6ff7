/*
 * Checks the status layout against exact aligned lines in both languages, including blank
 * continuation labels and omitted counts. Also checks that Printable replaces each kind of control
 * byte and invalid UTF-8, and that RenderEvent puts the data after the name only when there is
 * data.
 */
#include "render.h"

#include <gtest/gtest.h>

namespace qmh::ctl {
namespace {

TEST(Render, FreshStatus) {
  // A freshly started agent: every list is empty, so folders, phones and account must all show a
  // dash.
  auto s = core::Json::parse(R"({"phase":"welcome","online":false,"lang":"en","folders":[],"phones":[],
    "history":[],"index":{"running":false,"scanned":0},"folder_files":{},"allow_delete":false,
    "allow_rename":false,"allow_upload":false})");
  std::string out = RenderStatus(s, "pl");
  // Each expected line pins the 14-column alignment: label, colon, then spaces up to the value.
  for (const char* want : {"faza:         welcome\n", "konto:        —\n", "foldery:      —\n", "telefony:     —\n",
                           "indeks:       bezczynny, przejrzano 0\n", "historia:     0 wpisów\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

// Only folder "a" has a count, so the second folder's line must be its path alone under a blank
// label.
TEST(Render, FoldersWithCounts) {
  auto s = core::Json::parse(R"({"phase":"ready","folders":[{"id":"a","path":"/srv/foto","read_only":true},
    {"id":"b","path":"/srv/dok"}],"folder_files":{"a":12},"email":"x@y.z","first_name":"Ala"})");
  std::string out = RenderStatus(s, "pl");
  EXPECT_NE(out.find("foldery:      /srv/foto (tylko odczyt), plików: 12\n"), std::string::npos) << out;
  EXPECT_NE(out.find("              /srv/dok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("konto:        Ala <x@y.z>\n"), std::string::npos) << out;
}

// No confirmed email, so the pending one is shown with its English waiting note. A folder_files of
// null must drop counts without failing.
TEST(Render, EnglishLabels) {
  auto s = core::Json::parse(R"({"phase":"folders","pending_email":"p@q.r","index":{"running":true,"folder":"/a",
    "scanned":7},"allow_upload":true,"folders":[{"id":"a","path":"/srv/dok","read_only":true}],"folder_files":null})");
  std::string out = RenderStatus(s, "en");
  for (const char* want : {"phase:        folders\n", "account:      p@q.r (waiting for the code)\n",
                           "index:        scanning, scanned 7 (/a)\n", "permissions:  delete no, rename no, upload yes\n",
                           "folders:      /srv/dok (read-only)\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

TEST(Render, Printable) {
  struct Case {
    std::string in, want;
  };
  // The cases cover a title-setting escape ended by BEL, line breaks, a C1 control written as two
  // UTF-8 bytes, a byte that is never valid UTF-8, and DEL. Multi-byte letters and emoji must pass
  // unchanged.
  const Case cases[] = {
      {"Telefon Łucji 📱", "Telefon Łucji 📱"},
      {"a\x1b]0;title\x07" "b", "a\uFFFD]0;title\uFFFDb"},  // no terminal title, no bell
      {"line\nbreak\r", "line\uFFFDbreak\uFFFD"},
      {"\xc2\x9b" "2J", "\uFFFD" "2J"},  // C1 control sequence introducer
      {"bad \xff byte", "bad \uFFFD byte"},
      {"del\x7f", "del\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

TEST(Render, Event) {
  // nullptr converts to a JSON null, which gives the bare name.
  EXPECT_EQ(RenderEvent("state", nullptr), "state");
  EXPECT_EQ(RenderEvent("index", core::Json::parse(R"({"running":true,"scanned":3})")),
            R"(index {"running":true,"scanned":3})");
}

}  // namespace
}  // namespace qmh::ctl
