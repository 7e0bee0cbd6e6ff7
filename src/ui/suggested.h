// Folders worth sharing that the desktop already knows: the XDG user directories.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::ui {

struct Suggested {
  std::string key, icon, name, path;
  bool exists = false;
};

// The last element of a path: trailing "/" dropped, then what follows the last
// remaining one ("/" itself stays "/"). A backslash is an ordinary character here.
std::string LastElement(std::string_view path);

// The entries of a user-dirs.dirs file ("XDG_PICTURES_DIR" → absolute path), with
// "$HOME" expanded. Lines that are not such an assignment are skipped.
std::map<std::string, std::string> ParseUserDirs(std::string_view text, std::string_view home);

// The suggestions in their fixed order, from the file's text; a directory that is
// missing, relative or the home itself is left out (the XDG way of disabling one).
std::vector<Suggested> SuggestedFolders(std::string_view userDirs, std::string_view home);
// The same for this user: $XDG_CONFIG_HOME/user-dirs.dirs and $HOME. Never fails.
std::vector<Suggested> SuggestedFolders();

}  // namespace qmh::ui
