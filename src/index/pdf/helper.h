// The child side of PDF text extraction: what "qmh-agent --pdf-text <path>" does.
#pragma once

#include <unistd.h>

#include <string>

namespace qmh::index::pdf {

// Writes the text of the PDF at `path` to `out` as it is: no framing, no line break
// added, nothing at all when there is no text. Always answers 0: an empty text is a
// valid answer, and a crash or a kill tells the parent the rest.
int RunPdfHelper(const std::string& path, int out = STDOUT_FILENO);

}  // namespace qmh::index::pdf
