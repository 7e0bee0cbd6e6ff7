// Which entries of a shared folder the index never holds: the program's own hidden
// places, files of other programs' bookkeeping, hidden entries, links and special files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qmh::index {

// What a directory entry is, as far as the skip rules care.
enum class EntryKind {
  kFile,     // regular file
  kDir,      // directory
  kLink,     // symbolic link
  kSpecial,  // device, named pipe, socket, or a type that cannot be told
};

// The kind of an lstat mode.
EntryKind KindOfMode(mode_t mode);

// A hidden entry: its name begins with ".".
bool Hidden(std::string_view name);

// True for an entry the index never holds (nor anything below it, for a directory):
// Office owner files ("~$…"), desktop.ini and thumbs.db, names beginning with "$",
// the phone trash ".quillmere-kosz", uploads in progress ("….qmhpart"), links and
// special files, and hidden entries. The program's own names compare ignoring
// letter case.
bool Skip(std::string_view name, EntryKind kind);

// True when a directory above `rel` ("/"-separated, relative to `root`) is one that
// Skip holds for. Each parent is examined without following it; parents that cannot
// be examined are passed over. `rel` itself is not looked at.
bool InsideSkipped(const std::string& root, std::string_view rel);

}  // namespace qmh::index
