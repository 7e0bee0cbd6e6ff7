#include "index/pdf/extract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <memory>


namespace qmh::index::pdf {

const core::Error kNotRegularFile = core::Error::New("pdf: not a regular file");
const core::Error kUnreadablePdf = core::Error::New("pdf: empty, damaged or not a PDF");
const core::Error kLockedPdf = core::Error::New("pdf: password required");

namespace {

void dropPopplerMessage(const std::string& /*message*/, void* /*closure*/) {}

// Poppler reports every oddity of a damaged file on stderr; those reports are noise here.
void silencePoppler() {
  static const bool silenced = [] {
    poppler::set_debug_error_function(dropPopplerMessage, nullptr);
    return true;
  }();
  (void)silenced;
}

core::Result<std::string> extract(int fd, std::size_t maxBytes, const core::Context& ctx) {
  silencePoppler();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::ErrnoError("fstat", errno);
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (st.st_size == 0) return kUnreadablePdf;

  // Poppler opens the file again through the descriptor's /proc link: the very file
  // the caller opened, whatever happened to its path since, and read lazily instead
  // of loaded whole into memory.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(fmt::format("/proc/self/fd/{}", fd)));
  if (!doc) return kUnreadablePdf;
  // Ask a locked document nothing else: poppler 22.12 crashes on its page count.
  if (doc->is_locked()) return kLockedPdf;

  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages && out.size() < maxBytes; ++i) {
    if (ctx.done()) return ctx.err();
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    // Reading order, as pdftotext without -layout/-raw; the page's text ends in "\f".
    const poppler::byte_array text =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    out.append(text.data(), std::min(text.size(), maxBytes - out.size()));
  }
  return out;
}

}  // namespace

core::Result<std::string> ExtractText(int fd, std::size_t maxBytes, const core::Context& ctx) {
  try {
    return extract(fd, maxBytes, ctx);
  } catch (const std::exception& e) {
    return core::Error::New(fmt::format("pdf: {}", e.what()));
  } catch (...) {
    return kUnreadablePdf;
  }
}

}  // namespace qmh::index::pdf
