/*
 * Builds the index's TextExtractor: a closure owning the helper path that, per document, reads
 * PDFs in process when the path is empty or through a child process otherwise, both stopped by
 * `stop`, and passes the descriptor to text::ExtractText.
 */
#include "index/documents.h"

#include "index/pdf/child.h"
#include "index/pdf/inprocess.h"
#include "index/text/extract.h"

namespace qmh::index {

TextExtractor DocumentTexts(std::string pdfHelper) {
  return [exe = std::move(pdfHelper)](const core::Context& stop, int fd, std::string_view ext, int64_t size) {
    const text::PdfExtractor pdf = [&](int file) {
      return exe.empty() ? pdf::PdfInProcess(file, pdf::kTimeLimit, stop)
                         : pdf::PdfViaProcess(exe, file, pdf::ChildLimits{}, stop);
    };
    return text::ExtractText(fd, ext, size, pdf);
  };
}

}  // namespace qmh::index
