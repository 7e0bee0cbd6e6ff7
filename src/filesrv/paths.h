// Pure text rules for the paths and names a phone sends: lexical cleaning, the
// program's own internal names, the rules for names a phone creates, and the
// "is this path inside that folder" test on final paths.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::filesrv {

// Names of the program's own entries.
inline constexpr std::string_view kTrashDir = ".Quillmere-kosz";
inline constexpr std::string_view kItemsFile = ".qmh-items";
inline constexpr std::string_view kPartSuffix = ".qmhpart";

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "." elements
// go, ".." removes the element before it and never climbs above the root of a rooted
// path. An empty result is ".", a rooted one keeps its leading slash.
std::string CleanSlashPath(std::string_view p);

// A phone's relative path as plain text: backslashes become slashes, the path is
// cleaned as if rooted and the leading slash dropped ("" for the folder root). No
// checks; cleanRel adds them.
std::string CleanRelText(std::string_view rel);

// CleanRelText plus the checks: a path that still climbs out or holds a control
// character is ErrOutside; an element that is one of the internal names is
// ErrNotFound. ":" and elements ending in "." or a blank are ordinary on Linux and pass.
core::Result<std::string> cleanRel(std::string_view rel);

// One of the program's own names, whatever the letter case and trailing dots or blanks.
bool internalName(std::string_view name);

// Hidden on Linux means a name starting with ".".
inline bool hiddenName(std::string_view name) { return !name.empty() && name.front() == '.'; }

// True when some element of a cleaned relative path is hidden.
bool hasHiddenElement(std::string_view cleanedRel);

// The rules for a name a phone creates (rename, upload), so files stay portable and
// visible: not empty, ".", ".." or over 240 bytes; not internal; not hidden; no
// trailing "." or blank; no control character or any of \ / : * ? " < > |; no reserved
// device name before the first ".".
bool validName(std::string_view name);

// True when `path` is `root` or lies below it; both are final paths, compared exactly.
bool under(std::string_view root, std::string_view path);

// The text after the last "." of a name (not crossing a slash), without the dot.
std::string extOf(std::string_view name);

// Unicode lower-casing; bytes that are not valid UTF-8 stay as they are.
std::string lowerText(std::string_view s);

}  // namespace qmh::filesrv
