// The words of a shell line as a POSIX shell splits plain commands, without any
// expansion: so names with blanks, quotes or backslashes can be typed as in a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmh::phone {

// Blanks (space, tab) separate words; '…' keeps everything literally; "…" keeps
// everything but a backslash before $ ` " \ ; a backslash elsewhere keeps the next
// character; a word starting with # begins a comment. An unclosed quote or a trailing
// backslash is an error.
core::Result<std::vector<std::string>> SplitWords(std::string_view line);

}  // namespace qmh::phone
