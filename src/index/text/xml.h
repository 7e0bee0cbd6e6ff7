// Character data of an XML document, read leniently and in pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace qmh::index::text {

// Fills `buf` with the next bytes of a document: the count, 0 at its end, or -1 when
// reading failed.
using ChunkReader = std::function<std::ptrdiff_t(std::span<char> buf)>;

// Appends the text of the document that `reader` gives to `acc`: each text node with
// white space removed from both ends, and one space for every end tag, so that runs
// split over several elements stay apart ("<p><t>Hel</t><t>lo</t></p>" gives
// "Hel lo  ").
// Parsing recovers from malformed markup (undefined entities, unclosed or mismatched
// tags) and stops at an error it cannot get past (such as content after the root
// element, or bytes that are not in the document's encoding), at an element nested
// more than 256 deep, at the end, or once `acc` holds kMaxText bytes (one text node
// may carry it a few bytes beyond).
// Entities other than the five predefined ones are never expanded and nothing
// outside the document is loaded.
void XmlText(const ChunkReader& reader, std::string& acc);

}  // namespace qmh::index::text
