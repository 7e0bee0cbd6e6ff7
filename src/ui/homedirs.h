// Folder browsing for a page that has no native folder dialog: the subfolders of one
// folder, never outside the user's home. Symbolic links count only when they lead to a
// folder that is itself inside the home.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qmh::ui {

// The failure code a page receives for a folder it may not browse.
inline constexpr const char* kCodeInvalidFolder = "invalid_folder";

struct HomeFolder {
  std::string name, path;
};

struct HomeListing {
  std::string path;                   // canonical
  std::string name;                   // its last element
  std::optional<std::string> parent;  // none at the home itself
  std::vector<HomeFolder> dirs;       // by name; no dot entries; canonical paths
};

// The account's home: $HOME when it is absolute, else the password database's.
std::string UserHome();

// Lists `path` (empty: `home` itself; else absolute) when its canonical form is `home`
// (canonicalised here) or lies below it. Anything else, a missing or unreadable folder
// or a file fails with kCodeInvalidFolder as the text.
core::Result<HomeListing> ListHomeFolder(const std::string& home, const std::string& path);

// {"path", "name", "parent" (null at the home), "dirs": [{"name", "path"}…]}.
core::Json ListingJson(const HomeListing& l);

}  // namespace qmh::ui
