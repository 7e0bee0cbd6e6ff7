// The records of the file server: shared folders as given, as shown to phones, and the
// entries of listings.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/time.h"

namespace qmh::filesrv {

// A shared folder as the agent hands it over.
struct Folder {
  std::string ID;    // UUID text
  std::string Path;  // absolute path
  std::string Name;  // display name
  bool ReadOnly = false;
};

// A shared folder as phones see it.
struct FolderInfo {
  std::string ID;
  std::string Name;
  bool ReadOnly = false;
  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

struct Entry {
  std::string Name;
  std::string Rel;  // forward slashes, no leading slash; empty for the folder root
  bool IsDir = false;
  int64_t Size = 0;
  core::Time MTime;
  std::string Cat;     // files only; left out of JSON when empty
  std::string Folder;  // set only for entries from the index; left out when empty
};

void to_json(core::OrderedJson& j, const FolderInfo& f);
void to_json(core::OrderedJson& j, const Entry& e);

}  // namespace qmh::filesrv
