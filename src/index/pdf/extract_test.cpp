/*
 * Tests ExtractText on PDFs built at run time, on fixture files kept in the source tree, and on
 * inputs that are not readable PDFs. Each case holds a Maker that creates its file in the test's
 * TempDir, or points at a fixture, and answers the path. The test opens that path with OpenPdf and
 * hands only the descriptor to ExtractText. Success cases compare the whole text, form feeds
 * included; failure cases check the fixed error when one is given. Further tests cover the byte
 * cap, an already cancelled context, and agreement with pdftotext, which is run through RunChild.
 */
#include "index/pdf/extract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "index/pdf/child.h"
#include "index/pdf/limits.h"
#include "index/pdf/testpdf.h"

namespace qmh::index::pdf {
namespace {

using testing::MakePdf;
using testing::TempDir;
using testing::WriteFile;

// Built from QMH_SOURCE_DIR, so kept fixtures are read from the source tree, not from the build
// directory.
std::string fixture(const std::string& name) {
  return std::string(QMH_SOURCE_DIR) + "/tests/fixtures/pdf/" + name;
}

// The text of tests/fixtures/pdf/text.ps.
const std::string kFixtureText =
    "First page: alpha bravo\ncaf\u00e9 cr\u00e8me br\u00fbl\u00e9e\n\n\f"
    "Second page: charlie delta\n\n\f";

// A file to read, made in `dir`; answers its path.
using Maker = std::function<std::string(const TempDir& dir)>;

// The pages are captured by value: the Maker runs later, inside the test, long after the
// instantiation list that called pdfOf is built.
Maker pdfOf(std::vector<std::vector<std::string>> pages) {
  return [pages](const TempDir& dir) {
    const std::string path = dir.at("made.pdf");
    EXPECT_TRUE(WriteFile(path, MakePdf(pages)));
    return path;
  };
}

// The content is captured by value for the same reason; the file always has the same name, but
// each test has its own TempDir, so cases never meet.
Maker bytes(std::string content) {
  return [content](const TempDir& dir) {
    const std::string path = dir.at("file.pdf");
    EXPECT_TRUE(WriteFile(path, content));
    return path;
  };
}

// The folder is ignored: the fixture is read in place and never copied.
Maker kept(const std::string& name) {
  return [name](const TempDir&) { return fixture(name); };
}

struct TextCase {
  const char* name;
  Maker make;
  std::string text;
};

class ExtractTextCases : public ::testing::TestWithParam<TextCase> {};

// The Fd from OpenPdf is a temporary that lives until the end of the full expression, so the
// descriptor stays open while ExtractText reads it.
TEST_P(ExtractTextCases, ReadsPagesInOrder) {
  TempDir dir;
  auto text = ExtractText(testing::OpenPdf(GetParam().make(dir)).get(), kMaxTextBytes);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    All, ExtractTextCases,
    ::testing::Values(
        TextCase{"one_page_lines", pdfOf({{"alpha bravo", "charlie"}}), "alpha bravo\ncharlie\n\n\f"},
        TextCase{"pages_in_order", pdfOf({{"page one"}, {"page two"}, {"page three"}}),
                 "page one\n\n\fpage two\n\n\fpage three\n\n\f"},
        TextCase{"latin1_to_utf8", pdfOf({{"caf\xe9 na\xefve"}}), "caf\u00e9 na\u00efve\n\n\f"},
        TextCase{"empty_page_kept", pdfOf({{"before"}, {}, {"after"}}), "before\n\n\f\fafter\n\n\f"},
        TextCase{"ghostscript_file", kept("two_pages.pdf"), kFixtureText},
        // Only an owner password: anyone may open it, as pdftotext does.
        TextCase{"owner_password_only", kept("owner_only.pdf"), kFixtureText}),
    [](const auto& row) { return std::string(row.param.name); });

struct FailCase {
  const char* name;
  Maker make;
  const core::Error* err;  // nullptr: any error
};

class ExtractFailCases : public ::testing::TestWithParam<FailCase> {};

TEST_P(ExtractFailCases, GivesAnError) {
  TempDir dir;
  auto text = ExtractText(testing::OpenPdf(GetParam().make(dir)).get(), kMaxTextBytes);
  ASSERT_FALSE(text.ok()) << *text;
  if (GetParam().err != nullptr) {
    EXPECT_TRUE(text.error().Is(*GetParam().err)) << text.error().text();
  }
}

// Made once when the tests load; the cut_before_pages case keeps only its first bytes and expects
// that prefix to be rejected as unreadable.
const std::string kGoodPdf = MakePdf({{"some words"}});

INSTANTIATE_TEST_SUITE_P(
    All, ExtractFailCases,
    ::testing::Values(
        FailCase{"needs_user_password", kept("locked.pdf"), &kLockedPdf},
        FailCase{"missing", [](const TempDir& d) { return d.at("none.pdf"); }, nullptr},
        FailCase{"folder", [](const TempDir& d) { return d.path(); }, &kNotRegularFile},
        // Opening a FIFO for reading would wait for a writer for ever.
        FailCase{"fifo",
                 [](const TempDir& d) {
                   EXPECT_EQ(::mkfifo((d.at("pipe.pdf")).c_str(), 0600), 0);
                   return d.at("pipe.pdf");
                 },
                 &kNotRegularFile},
        FailCase{"empty", bytes(""), &kUnreadablePdf},
        FailCase{"not_a_pdf", bytes("hello, this is plain text\n"), &kUnreadablePdf},
        FailCase{"header_only", bytes("%PDF-1.4\n%%EOF\n"), &kUnreadablePdf},
        FailCase{"cut_before_pages", bytes(kGoodPdf.substr(0, 60)), &kUnreadablePdf}),
    [](const auto& row) { return std::string(row.param.name); });

// extract.cpp appends at most maxBytes minus what it already has from each page, so a cap of 5000
// yields exactly the first 5000 bytes of the uncut text, even when that cut falls inside a page.
TEST(ExtractText, StopsAtTheByteLimit) {
  TempDir dir;
  std::vector<std::vector<std::string>> pages(30, std::vector<std::string>(40, "a line of words to fill the page"));
  ASSERT_TRUE(WriteFile(dir.at("long.pdf"), MakePdf(pages)));
  auto all = ExtractText(testing::OpenPdf(dir.at("long.pdf")).get(), kMaxTextBytes);
  ASSERT_TRUE(all.ok());
  // Checked first so the cap is sure to cut something; otherwise both calls would return the same
  // text and the comparison would prove nothing.
  ASSERT_GT(all->size(), 5000u);
  auto cut = ExtractText(testing::OpenPdf(dir.at("long.pdf")).get(), 5000);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, all->substr(0, 5000));
}

TEST(ExtractText, EndedContextStopsBeforeThePages) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.at("a.pdf"), MakePdf({{"words"}})));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call, so the context check that runs before the first page returns
  // kCanceled and no page text is read.
  cancel();
  auto text = ExtractText(testing::OpenPdf(dir.at("a.pdf")).get(), kMaxTextBytes, ctx);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(core::kCanceled));
}

// The layout is the one pdftotext gives by default, so the stored text is what a user
// of that tool would expect to find.
TEST(ExtractText, SameAsPdftotext) {
  // A fixed path; the test is skipped rather than failed when the tool is not there or not
  // executable.
  const std::string tool = "/usr/bin/pdftotext";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "pdftotext is not installed";
  TempDir dir;
  std::vector<std::vector<std::string>> pages;
  for (int p = 0; p < 4; ++p) pages.push_back({"page " + std::to_string(p), "(brackets) and \\ back", "", "x"});
  ASSERT_TRUE(WriteFile(dir.at("made.pdf"), MakePdf(pages)));
  for (const std::string& path : {dir.at("made.pdf"), fixture("two_pages.pdf")}) {
    // A memory limit of 0 means RunChild sets no address-space limit for the tool; "-" makes
    // pdftotext write to standard output, which RunChild collects as its result.
    auto want = RunChild(tool, {tool, "-q", path, "-"}, ChildLimits{.memory = 0});
    ASSERT_TRUE(want.ok()) << want.error().text();
    auto got = ExtractText(testing::OpenPdf(path).get(), kMaxTextBytes);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *want) << path;
  }
}

}  // namespace
}  // namespace qmh::index::pdf
