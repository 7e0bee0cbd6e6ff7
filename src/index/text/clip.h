// Making extracted text fit for storing: valid UTF-8 and at most kMaxText bytes.
#pragma once

#include <string>
#include <string_view>

namespace qmh::index::text {

// Replaces each run of bytes that are not valid UTF-8 by one space, then cuts the
// result to its longest prefix of at most kMaxText bytes that ends on a character
// boundary.
std::string Clip(std::string_view text);

}  // namespace qmh::index::text
