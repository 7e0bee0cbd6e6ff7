// The index's records: files as search and listing return them, category counts, the
// shared folders handed to the index and the progress callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/time.h"

namespace qmh::index {

// One indexed file. Rel uses "/" between elements, as stored.
struct File {
  std::string Folder;  // shared-folder ID
  std::string Rel;
  std::string Name;
  std::string Cat;
  int64_t Size = 0;
  core::Time MTime;
  friend bool operator==(const File&, const File&) = default;
};

struct CatCount {
  std::string Cat;
  int64_t Count = 0;
  int64_t Size = 0;  // total bytes
  friend bool operator==(const CatCount&, const CatCount&) = default;
};

// A shared folder as the index is told of it.
struct Folder {
  std::string ID;    // UUID text
  std::string Path;  // absolute path
  friend bool operator==(const Folder&, const Folder&) = default;
};

// (running, folder path, files seen so far in the current scan).
using ProgressFn = std::function<void(bool running, const std::string& folder, int64_t scanned)>;

// A stored modification time (whole seconds since 1970) as a local time. Values past
// the years 0..9999 are held at the nearest end, so the time always writes as RFC 3339.
core::Time LocalTime(int64_t unixSec);

void to_json(core::OrderedJson& j, const File& f);
void to_json(core::OrderedJson& j, const CatCount& c);

}  // namespace qmh::index
