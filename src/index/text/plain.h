// Text of plain-text files: UTF-8, or Windows-1250 when the bytes are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qmh::index::text {

// The first kPlainRead bytes of the open regular file `fd` (read from its start,
// whatever its offset), as UTF-8 (decoded from Windows-1250 when they are not valid
// UTF-8), clipped. Empty when it is no regular file or cannot be read.
std::string PlainText(int fd);

// Windows-1250 bytes as UTF-8; nullopt when a byte has no character in that code page.
std::optional<std::string> FromCp1250(std::string_view bytes);

// Length of the start of a UTF-8 character left at the end of `s` by a cut (a lead
// byte and fewer continuation bytes than it needs, all still valid); 0 otherwise.
std::size_t CutCharacterTail(std::string_view s);

}  // namespace qmh::index::text
