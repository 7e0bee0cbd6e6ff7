// The end of the agent's log, for the settings screen.
#pragma once

#include <cstddef>
#include <string>

namespace qmh::agent {

// At most the last `n` bytes of the file, read once (the first line may be cut, also
// inside a character); "" when the file cannot be opened.
std::string readTail(const std::string& file, std::size_t n);

}  // namespace qmh::agent
