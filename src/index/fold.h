// Text normal forms of the index. `fold` is the one form of names, paths and document
// text, and of queries, so that letter case and diacritics never decide a match.
#pragma once

#include <string>
#include <string_view>

namespace qmh::index {

// Letters without a decomposition spelled out (ł→l, đ→d, ø→o, ß→ss, æ→ae, œ→oe,
// ı→i), canonical decomposition, nonspacing marks dropped, everything else
// lower-cased (simple one-to-one mapping). Invalid UTF-8 bytes become U+FFFD.
std::string fold(std::string_view text);

// Simple Unicode lower-casing, one code point for one; invalid bytes become U+FFFD.
std::string lower(std::string_view text);

// The searchable form of a relative path: separators, "_", "-" and "." become
// spaces, then folded, so folder names count as words of the file's name.
std::string searchText(std::string_view rel);

}  // namespace qmh::index
