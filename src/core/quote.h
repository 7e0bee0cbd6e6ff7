// Quoting for log lines, as Go's %q writes strings: double quotes, C-like escapes,
// printable characters kept, others as \xNN, \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace qmh::core {

std::string Quote(std::string_view s);

}  // namespace qmh::core
