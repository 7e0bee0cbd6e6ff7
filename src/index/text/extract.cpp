/*
 * Decides from a lower-cased extension whether a file has extractable text, and reads that text
 * from a descriptor the caller already opened. ExtractText lower-cases the extension and wraps
 * Extract in a catch-all. Extract first uses fstat to require a regular file. Plain-text
 * extensions then go to PlainText with no size check. Other formats are rejected when their
 * recorded size is over kMaxDocumentSize. PDFs go to the caller's extractor only when their
 * on-disk size is within kMaxPdfSize, and ZIP-based documents are read through the member selector
 * from SelectorFor.
 */
#include "index/text/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "index/text/clip.h"
#include "index/text/limits.h"
#include "index/text/plain.h"

namespace qmh::index::text {

namespace {

constexpr std::array<std::string_view, 12> kPlain = {"txt", "md",  "csv", "log", "json", "xml",
                                                     "html", "htm", "ini", "cfg", "yaml", "yml"};
// Only HasText reads this list; Extract reaches these formats through the pdf check and
// SelectorFor.
constexpr std::array<std::string_view, 8> kDocuments = {"pdf", "docx", "xlsx", "xlsm", "pptx", "odt", "ods", "odp"};

// Lower-cases ASCII only; every other byte passes through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exact match, with no trimming, so ".txt" or "txt " is not found.
bool In(std::string_view ext, auto const& list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// The PDF's size on disk now, which may differ from the size the index recorded.
bool PdfSizeAllowed(const struct stat& st) { return st.st_size <= kMaxPdfSize; }

std::string Extract(int fd, const std::string& ext, int64_t size, const PdfExtractor& pdf) {
  struct stat st {};
  // Runs before any extension check, so directories, pipes and failed descriptors give empty text
  // for every format.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (In(ext, kPlain)) return PlainText(fd);
  // Plain text has already returned above, so only PDFs and ZIP documents are held to this
  // recorded-size limit.
  if (size > kMaxDocumentSize) return {};
  if (ext == "pdf") {
    if (!pdf || !PdfSizeAllowed(st)) return {};
    // The extractor's output is clipped too, so no caller ever stores more.
    return Clip(pdf(fd));
  }
  if (MemberSelector select = SelectorFor(ext)) return ZipXmlText(fd, select);
  return {};
}

}  // namespace

bool IsPlainText(std::string_view ext) { return In(Lower(ext), kPlain); }

bool HasText(std::string_view ext) {
  const std::string e = Lower(ext);
  return In(e, kPlain) || In(e, kDocuments);
}

// Compares case-sensitively, so callers must pass a lower-case extension, as Extract does.
MemberSelector SelectorFor(std::string_view ext) {
  if (ext == "docx") {
    return [](std::string_view n) {
      return n == "word/document.xml" || n.starts_with("word/header") || n.starts_with("word/footer");
    };
  }
  if (ext == "xlsx" || ext == "xlsm") {
    return [](std::string_view n) { return n == "xl/sharedStrings.xml" || n.starts_with("xl/worksheets/sheet"); };
  }
  if (ext == "pptx") return [](std::string_view n) { return n.starts_with("ppt/slides/slide"); };
  if (ext == "odt" || ext == "ods" || ext == "odp") return [](std::string_view n) { return n == "content.xml"; };
  return {};
}

std::string ExtractText(int fd, std::string_view ext, int64_t size, const PdfExtractor& pdf) {
  try {
    return Extract(fd, Lower(ext), size, pdf);
  } catch (...) {
    // Any fault inside an extractor (out of memory included) only costs this file's text.
    return {};
  }
}

}  // namespace qmh::index::text
