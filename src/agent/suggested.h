// The folders offered for sharing at setup: the account's XDG user directories.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qmh::agent {

struct Suggested {
  std::string key;
  std::string icon;
  std::string name;  // the last element of the path
  std::string path;
  bool exists = false;  // the path is a directory now
  friend bool operator==(const Suggested&, const Suggested&) = default;
};
void to_json(core::OrderedJson& j, const Suggested& s);

// The entries of a user-dirs.dirs file ("XDG_PICTURES_DIR" → path), "$HOME" expanded
// with `home`. Lines that are not of the form NAME="VALUE" with VALUE "$HOME",
// "$HOME/…" or an absolute path are skipped.
std::map<std::string, std::string> parseUserDirs(std::string_view text, const std::string& home);

// In the order photos, word, desktop, downloads, videos, music: each whose user
// directory is set in `configHome`/user-dirs.dirs and is not `home` itself (which is
// how an unset directory resolves).
std::vector<Suggested> suggestedFolders(const std::string& home, const std::string& configHome);
// The same for the account the agent runs under.
std::vector<Suggested> suggestedFolders();

}  // namespace qmh::agent
