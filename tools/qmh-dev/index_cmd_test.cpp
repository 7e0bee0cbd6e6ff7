// `qmh-dev index` and `qmh-dev fold` as a developer runs them: every result one JSON line.
#include "index_cmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "index/scan_testing.h"

namespace {

using qmh::index::testing::TempDir;

// Outcome of one in-process run: the exit status, standard output parsed into JSON values, and
// standard error as raw text.
struct Ran {
  int code = 0;
  std::vector<qmh::core::Json> lines;  // standard output, one JSON value per line
  std::string err;
};

std::string readAll(std::FILE* f) {
  // The command has just written, leaving the position at the end, so the file is rewound before
  // it is read back in 4096-byte blocks until fread returns 0.
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

Ran run(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Ran r;
  // The first word chooses the entry point. fold and text drop it, while index commands keep it as
  // their own subcommand word. The text command gets an empty PDF helper, so any PDF would be read
  // in this process.
  if (args.at(0) == "fold") {
    r.code = qmh::devtools::RunFoldCommand({args.begin() + 1, args.end()}, out, err);
  } else if (args.at(0) == "text") {
    r.code = qmh::devtools::RunTextCommand({args.begin() + 1, args.end()}, "", out, err);
  } else {
    r.code = qmh::devtools::RunIndexCommand(args, out, err);
  }
  const std::string text = readAll(out);
  r.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  // Splits on newlines, and a last line without a newline is still parsed. A trailing newline ends
  // the loop with no empty line parsed, and every line must be valid JSON or the test fails.
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    auto j = qmh::core::ParseJson(text.substr(at, nl - at));
    EXPECT_TRUE(j.ok()) << text;
    if (j.ok()) r.lines.push_back(*j);
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return r;
}

TEST(DevIndex, ScanThenRead) {
  TempDir tmp;
  const std::string share = tmp.at("udział");
  qmh::index::testing::make(share, "Wakacje/Morze Bałtyckie.jpg", 100, 1700000000);
  qmh::index::testing::make(share, "Dokumenty/umowa.pdf", 50, 1600000000);
  // The scan below reports 2 files, so the file whose name starts with a dot is not counted.
  qmh::index::testing::make(share, ".ukryty.txt");
  const std::string db = tmp.at("index.db");

  // The trailing slash checks that the reported folder is the path without it.
  Ran scan = run({"scan", db, share + "/", "--no-throttle"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  ASSERT_EQ(scan.lines.size(), 1u);
  EXPECT_EQ(scan.lines[0]["folder"], share);
  EXPECT_EQ(scan.lines[0]["files"], 2);
  EXPECT_TRUE(scan.lines[0]["seconds"].is_number());

  // An unaccented lowercase query matches the name written with ł, through folding.
  Ran found = run({"search", db, "baltyckie"});
  ASSERT_EQ(found.code, 0) << found.err;
  ASSERT_EQ(found.lines.size(), 1u);
  EXPECT_EQ(found.lines[0]["rel"], "Wakacje/Morze Bałtyckie.jpg");
  EXPECT_EQ(found.lines[0]["folder"], share);
  EXPECT_EQ(found.lines[0]["cat"], "photos");

  Ran all = run({"list", db});
  ASSERT_EQ(all.code, 0) << all.err;
  ASSERT_EQ(all.lines.size(), 2u);
  EXPECT_EQ(all.lines[0]["name"], "Morze Bałtyckie.jpg");  // newest first
  // Category pdf, offset 0 and limit 10 find only the 50-byte file; offset 1 and limit 1 over all
  // categories then return one of the two files.
  Ran pdfs = run({"list", db, "pdf", "0", "10"});
  ASSERT_EQ(pdfs.lines.size(), 1u);
  EXPECT_EQ(pdfs.lines[0]["size"], 50);
  EXPECT_TRUE(run({"list", db, "", "1", "1"}).lines.size() == 1);

  // Two lines come back, one per category that has files.
  Ran counts = run({"counts", db});
  ASSERT_EQ(counts.code, 0) << counts.err;
  ASSERT_EQ(counts.lines.size(), 2u);
  EXPECT_EQ(counts.lines[0]["count"], 1);
}

TEST(DevIndex, BadUsageAndMissingIndex) {
  TempDir tmp;
  const std::string missing = tmp.at("brak.db");
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"scan", missing}, 2},
      {{"scan", missing, tmp.path(), "--fast"}, 2},
      {{"search", missing, "x", "dużo"}, 2},
      {{"list", missing, "", "1x"}, 2},
      {{"frobnicate"}, 2},
      {{"search", missing, "x"}, 1},
      {{"list", missing}, 1},
      {{"counts", missing}, 1},
      {{"fold"}, 2},
  };
  // Every case must fail with nothing on standard output and a message on standard error.
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_TRUE(r.lines.empty()) << c.args[0];
    EXPECT_FALSE(r.err.empty()) << c.args[0];
  }
  // None of the reading commands above may leave a database file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));  // reading never makes an index
}

TEST(DevFold, PrintsTheNormalForm) {
  Ran r = run({"fold", "Żółć Straße"});
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "zolc strasse");
}

TEST(DevText, PrintsWhatTheIndexStores) {
  TempDir tmp;
  const std::string txt = tmp.at("Zakupy.TXT"), doc = tmp.at("stary.doc");
  std::ofstream(txt) << "Chleb, MASŁO";
  std::ofstream(doc) << "Chleb";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string want;  // the one line printed
  } cases[] = {
      {{"text", txt}, 0, "Chleb, MASŁO"},
      {{"text", txt, "--fold"}, 0, "chleb, maslo"},
      {{"text", doc}, 0, ""},  // a format without text
      {{"text", tmp.at("brak.txt")}, 1, ""},
      {{"text"}, 2, ""},
      {{"text", txt, "--bogus"}, 2, ""},
  };
  // Failing cases print nothing on standard output, while successful ones print exactly one JSON
  // string.
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    if (c.code != 0) {
      EXPECT_TRUE(r.lines.empty()) << c.args.back();
      EXPECT_FALSE(r.err.empty()) << c.args.back();
      continue;
    }
    ASSERT_EQ(r.lines.size(), 1u) << c.args.back();
    EXPECT_EQ(r.lines[0], c.want) << c.args.back();
  }
}

}  // namespace
