/*
 * Tests text extraction through real files in a temporary folder: the extension tables, dispatch
 * by extension and recorded size, the on-disk PDF limit using sparse files, containment of
 * extractor faults, and selector membership. FakePdf finds out which file reached the PDF side by
 * resolving its descriptor through /proc/self/fd.
 */
#include "index/text/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "index/text/limits.h"
#include "index/text/testing.h"

namespace qmh::index::text {
namespace {

TEST(HasText, KnowsTheExtractableExtensions) {
  struct Case {
    const char* ext;
    bool has, plain;
  };
  // Mixed case such as Yml or ODP passes, but a leading dot or trailing space fails.
  const Case cases[] = {
      {"txt", true, true},   {"md", true, true},    {"csv", true, true},   {"log", true, true},
      {"json", true, true},  {"xml", true, true},   {"html", true, true},  {"htm", true, true},
      {"ini", true, true},   {"cfg", true, true},   {"yaml", true, true},  {"yml", true, true},
      {"TXT", true, true},   {"Yml", true, true},   {"pdf", true, false},  {"PDF", true, false},
      {"docx", true, false}, {"xlsx", true, false}, {"xlsm", true, false}, {"pptx", true, false},
      {"odt", true, false},  {"ods", true, false},  {"ODP", true, false},  {"doc", false, false},
      {"rtf", false, false}, {"xls", false, false}, {"ppt", false, false}, {"pages", false, false},
      {"", false, false},    {".txt", false, false}, {"txt ", false, false}, {"docxx", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasText(c.ext), c.has) << c.ext;
    EXPECT_EQ(IsPlainText(c.ext), c.plain) << c.ext;
  }
}

// Records the final paths of the descriptors it is handed.
struct FakePdf {
  // Kept as a pointer, so the copy that the PdfExtractor std::function makes still records into
  // the test's vector.
  std::vector<std::string>* calls;
  std::string answer;
  std::string operator()(int fd) const {
    // readlink does not terminate the buffer and returns -1 on failure; the resize keeps exactly
    // the n bytes it wrote, or none.
    std::string path(4096, '\0');
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    calls->push_back(path);
    return answer;
  }
};

// The temporary returned by OpenForReading lives until the end of the full expression, so its
// descriptor stays open for the whole call.
std::string ExtractAt(const std::string& path, std::string_view ext, int64_t size, const PdfExtractor& pdf) {
  return ExtractText(testing::OpenForReading(path).get(), ext, size, pdf);
}

TEST(ExtractText, PicksTheExtractorByExtensionAndSize) {
  testing::TempDir dir;
  const std::string txt = dir.write("a.txt", "zwykły tekst");
  const std::string docx = dir.at("a.docx");
  // Holds both a Word member and content.xml, so the odt case reads the same archive through
  // another selector.
  ASSERT_TRUE(testing::WriteZip(docx, {{"word/document.xml", "<w:t>dokument</w:t>"}, {"content.xml", "<a>odt</a>"}}));
  const std::string pdf = dir.write("a.pdf", "%PDF-1.4");
  const std::string pdfLink = dir.at("link.pdf");
  // A PDF reached through this link is expected to give no text and never reach the extractor.
  ASSERT_EQ(::symlink(pdf.c_str(), pdfLink.c_str()), 0);
  const std::string pipe = dir.at("pipe.pdf");
  // A FIFO fails the regular-file check, whether it is given the pdf or the txt extension.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path, ext;
    int64_t size;
    std::string want;
    bool pdfCalled;
  };
  // The recorded-size check comes before the PDF branch, so an oversized recorded size rejects a
  // PDF without calling the extractor. A txt file with the same recorded size is still read.
  const Case cases[] = {
      {"plain text", txt, "txt", 12, "zwykły tekst", false},
      {"plain text ignores the recorded size", txt, "TXT", kMaxDocumentSize + 1, "zwykły tekst", false},
      {"docx", docx, "docx", 1000, "dokument ", false},
      {"extension in capitals", docx, "DocX", 1000, "dokument ", false},
      {"the same archive as odt", docx, "odt", 1000, "odt ", false},
      {"document at the size limit", docx, "docx", kMaxDocumentSize, "dokument ", false},
      {"document over the size limit", docx, "docx", kMaxDocumentSize + 1, "", false},
      {"old Word format", docx, "doc", 1000, "", false},
      {"rtf", txt, "rtf", 12, "", false},
      {"no extension", txt, "", 12, "", false},
      {"pdf", pdf, "pdf", 8, "pdf tekst", true},
      {"pdf over the recorded size limit", pdf, "pdf", kMaxDocumentSize + 1, "", false},
      {"pdf missing", dir.at("missing.pdf"), "pdf", 8, "", false},
      {"pdf is a directory", dir.path(), "pdf", 8, "", false},
      {"pdf through a symbolic link", pdfLink, "pdf", 8, "", false},
      {"pdf is a pipe", pipe, "pdf", 8, "", false},
      {"plain text is a pipe", pipe, "txt", 8, "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    EXPECT_EQ(ExtractAt(c.path, c.ext, c.size, FakePdf{&calls, "pdf tekst"}), c.want) << c.name;
    EXPECT_EQ(calls.size(), c.pdfCalled ? 1u : 0u) << c.name;
    if (c.pdfCalled && !calls.empty()) {
      EXPECT_EQ(calls[0], c.path) << c.name;
    }
  }
}

// The size on disk counts for PDFs, whatever the index recorded.
TEST(ExtractText, PdfLargerOnDiskThanAllowedIsNotOpened) {
  testing::TempDir dir;
  struct Case {
    int64_t onDisk;
    bool called;
  };
  // Boundary pair: exactly kMaxPdfSize on disk is passed on, one byte more is not. The recorded
  // size of 1000 is the same in both cases, so only the on-disk size decides.
  const Case cases[] = {{kMaxPdfSize, true}, {kMaxPdfSize + 1, false}};
  for (const Case& c : cases) {
    const std::string path = dir.write("big.pdf", "");
    ASSERT_EQ(::truncate(path.c_str(), c.onDisk), 0);  // sparse: no real disk space
    std::vector<std::string> calls;
    ExtractAt(path, "pdf", 1000, FakePdf{&calls, "x"});
    EXPECT_EQ(calls.size(), c.called ? 1u : 0u) << c.onDisk;
  }
}

// A null extractor fails the !pdf check, and both a std::exception and a thrown int are caught by
// ExtractText. In the last case, the 0xFF becomes a space, and the cut to kMaxText bytes leaves
// kMaxText-3 of the c's.
TEST(ExtractText, ExtractorFaultsGiveNothing) {
  testing::TempDir dir;
  const std::string pdf = dir.write("a.pdf", "%PDF");
  EXPECT_EQ(ExtractAt(pdf, "pdf", 4, nullptr), "");
  EXPECT_EQ(ExtractAt(pdf, "pdf", 4, [](int) -> std::string { throw std::runtime_error("zepsuty"); }), "");
  EXPECT_EQ(ExtractAt(pdf, "pdf", 4, [](int) -> std::string { throw 42; }), "");
  // Whatever the PDF side answers is made fit for storing.
  EXPECT_EQ(ExtractAt(pdf, "pdf", 4, [](int) { return std::string("a\xFF" "b") + std::string(kMaxText, 'c'); }),
            "a b" + std::string(kMaxText - 3, 'c'));
}

TEST(SelectorFor, ChoosesTheTextMembers) {
  struct Case {
    const char* ext;
    const char* member;
    bool want;
  };
  // Document and content members must match exactly, while sheets and slides match by prefix, so
  // relation files and slide layouts stay out.
  const Case cases[] = {
      {"docx", "word/document.xml", true},      {"docx", "word/document2.xml", false},
      {"docx", "word/header1.xml", true},       {"docx", "word/footer3.xml", true},
      {"docx", "word/styles.xml", false},       {"docx", "Word/document.xml", false},
      {"xlsx", "xl/sharedStrings.xml", true},   {"xlsx", "xl/worksheets/sheet12.xml", true},
      {"xlsm", "xl/worksheets/sheet1.xml", true}, {"xlsx", "xl/workbook.xml", false},
      {"xlsx", "xl/worksheets/_rels/sheet1.xml.rels", false},
      {"pptx", "ppt/slides/slide3.xml", true},  {"pptx", "ppt/slideLayouts/slideLayout1.xml", false},
      {"odt", "content.xml", true},             {"ods", "content.xml", true},
      {"odp", "content.xml", true},             {"odt", "styles.xml", false},
      {"odt", "sub/content.xml", false},
  };
  for (const Case& c : cases) {
    MemberSelector s = SelectorFor(c.ext);
    // Stops before calling an empty selector, which as an empty std::function would throw
    // bad_function_call.
    ASSERT_TRUE(s) << c.ext;
    EXPECT_EQ(s(c.member), c.want) << c.ext << " " << c.member;
  }
  // pdf and txt get no selector either; only the ZIP-based formats have one.
  for (const char* ext : {"doc", "pdf", "txt", "zip", ""}) EXPECT_FALSE(SelectorFor(ext)) << ext;
}

}  // namespace
}  // namespace qmh::index::text
