// The child side of PDF text extraction: what "qmh-agent --pdf-text" does with the PDF
// its parent opened and handed over as standard input.
#pragma once

#include <unistd.h>


namespace qmh::index::pdf {

// Writes the text of the PDF open on `in` to `out` as it is: no framing, no line break
// added, nothing at all when there is no text. Always answers 0: an empty text is a
// valid answer, and a crash or a kill tells the parent the rest. The child never gets
// a path: whatever happened on disk since the parent's open cannot change what it reads.
int RunPdfHelper(int in = STDIN_FILENO, int out = STDOUT_FILENO);

}  // namespace qmh::index::pdf
