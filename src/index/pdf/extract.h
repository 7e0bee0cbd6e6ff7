// The text of a PDF file, read with poppler in this process: pages in order, each in
// reading order and ended by a form feed (the layout pdftotext gives by default).
#pragma once

#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace qmh::index::pdf {

extern const core::Error kNotRegularFile;  // a folder, FIFO, device or socket
extern const core::Error kUnreadablePdf;   // empty, damaged or not a PDF
extern const core::Error kLockedPdf;       // opening it needs a password

// Reads at most `maxBytes` of text (cut at a byte, not a character) from the PDF open
// on `fd`, which stays the caller's. Stops between pages once `ctx` ends. Never throws.
core::Result<std::string> ExtractText(int fd, std::size_t maxBytes,
                                      const core::Context& ctx = core::Context::Background());

}  // namespace qmh::index::pdf
