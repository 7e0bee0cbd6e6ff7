// The index's document-text extractor: plain text, office documents and PDFs.
#pragma once

#include <string>

#include "index/index.h"

namespace qmh::index {

// Extracts with the rules of index/text from the descriptor the index opened. PDFs are
// read by a child process running "`pdfHelper` --pdf-text" with that descriptor as its
// standard input (limited in memory and time, so a hostile PDF can only take the child
// down) when `pdfHelper` is given, else by poppler in this process.
TextExtractor DocumentTexts(std::string pdfHelper = {});

}  // namespace qmh::index
