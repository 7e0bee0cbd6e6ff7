// Which files have text, and getting it: the entry point of document text extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "index/text/zipxml.h"

namespace qmh::index::text {

// Extensions (any letter case) of files read as plain text.
bool IsPlainText(std::string_view ext);
// Extensions (any letter case) whose text is extracted: the plain-text ones, PDF,
// and the Office Open XML and OpenDocument formats.
bool HasText(std::string_view ext);

// The members holding the text of a ZIP-based document with this (lower-case)
// extension; an empty selector for any other extension.
MemberSelector SelectorFor(std::string_view ext);

// Gives the text of the PDF open on a descriptor (a regular file; it stays the caller's).
using PdfExtractor = std::function<std::string(int fd)>;

// The text of the file open on `fd` with extension `ext` and `size` as recorded in
// the index, ready for storing; empty when there is none, the descriptor is no
// regular file or anything fails. The caller opens the file (beneath its shared
// folder) and keeps the descriptor; nothing here opens a path. PDFs go to `pdf`
// (none: empty). Never throws.
std::string ExtractText(int fd, std::string_view ext, int64_t size, const PdfExtractor& pdf);

}  // namespace qmh::index::text
