// Storage side of document text extraction: which files still need their text, and
// writing a file's text once extracted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/db.h"

namespace qmh::index {

// One file waiting for its document text.
struct TextJob {
  int64_t id = 0;
  std::string folder;  // folder ID
  std::string rel;     // relative path, "/"-separated
  std::string ext;     // lower-case extension
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
};

// Files of the document categories that have no stored text, or whose text belongs to
// an older modification time; at most `n`. Rows that cannot be read are passed over.
core::Result<std::vector<TextJob>> pendingTexts(Db& db, int n);

// Replaces the stored text of file `id` with `text` (already folded) and records the
// modification time it belongs to. An empty or blank text stores no words, only the
// record, so the file is not taken up again until it changes. Errors are passed over:
// the file then stays pending and a later batch retries it.
void storeText(Db& db, std::mutex& wmu, int64_t id, int64_t mtime, std::string_view text);

}  // namespace qmh::index
