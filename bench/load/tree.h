// The shared folder a load run serves: `files` files in two levels of folders, a mix of
// text documents with words to search, JPEG and PNG pictures and other files. Pictures
// and other files are hard links to a few originals, so a hundred thousand files take
// seconds to make and little disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qmh::load {

struct TreeSpec {
  int files = 100000;
  int perFolder = 100;
  uint32_t seed = 1;
};

struct Tree {
  std::vector<std::string> folders;  // relative, "" (the top) first
  std::vector<std::string> docs;     // .txt: words of docWords
  std::vector<std::string> images;   // .jpg and .png
  std::vector<std::string> others;   // .bin and .zip, 8 to 64 KiB
  std::vector<std::string> docWords;
  std::vector<std::string> nameWords;  // every file's name starts with one
  int64_t Files() const { return static_cast<int64_t>(docs.size() + images.size() + others.size()); }
};

// The names alone, without touching the disk.
Tree PlanTree(const TreeSpec& spec);
// Writes the planned tree under `root` (which must exist and be empty).
core::Result<Tree> MakeTree(const std::string& root, const TreeSpec& spec);

}  // namespace qmh::load
