// The user's language as the system reports it.
#pragma once

#include <string>

namespace qmh::platform {

// The locale name: the first non-empty of LC_ALL, LC_MESSAGES, LANG, with the encoding
// (".UTF-8") and modifier ("@euro") cut; "C" and "POSIX" count as none (empty).
std::string UserLocaleName();

}  // namespace qmh::platform
