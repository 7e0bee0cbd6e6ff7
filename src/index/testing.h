// Helpers for tests, fuzzing and benchmarks: a temporary folder, and rows written
// straight into an index database (as a scan would write them).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/testing.h"
#include "index/categories.h"
#include "index/db.h"
#include "index/fold.h"
#include "index/index.h"

namespace qmh::index::testing {

using core::testing::TempDir;

// A file row. Name, extension, category and search text follow from `rel` unless given.
struct Row {
  std::string folder;
  std::string rel;  // "/" between elements
  int64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string> cat;  // as stored; default: Category(ext)
  std::optional<std::string> ext;  // as stored; default: lower-cased extension of the name
};

inline std::string nameOf(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

inline std::string extOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
}

// Writes one row on an open lease; its id, or the error.
inline core::Result<int64_t> insert(Conn& c, const Row& r) {
  const std::string name = nameOf(r.rel);
  const std::string ext = r.ext ? *r.ext : extOf(name);
  const std::string cat = r.cat ? *r.cat : std::string(Category(ext));
  auto st = c.Prepare(
      "INSERT INTO files(folder, rel, name, ext, cat, size, mtime, seen, fname) VALUES(?,?,?,?,?,?,?,?,?)");
  if (!st.ok()) return st.error();
  if (core::Error err = st->Bind({r.folder, r.rel, name, ext, cat, r.size, r.mtime, int64_t{0}, searchText(r.rel)})) {
    return err;
  }
  if (core::Error err = st->Run()) return err;
  return c.LastInsertId();
}

// Writes the rows in one transaction; their ids in order.
inline core::Result<std::vector<int64_t>> insert(Db& db, const std::vector<Row>& rows) {
  auto c = db.Acquire();
  if (!c.ok()) return c.error();
  auto tx = Tx::Begin(*c);
  if (!tx.ok()) return tx.error();
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    auto id = insert(*c, r);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  if (core::Error err = tx->Commit()) return err;
  return ids;
}

// Stores extracted document text (folded, as extraction stores it) for a file row.
inline core::Error putText(Conn& c, int64_t id, std::string_view body, int64_t mtime = 0) {
  if (core::Error err = c.Run("INSERT INTO texts(id, mtime) VALUES(?,?)", {id, mtime})) return err;
  return c.Run("INSERT INTO texts_fts(rowid, body) VALUES(?,?)", {id, fold(body)});
}

inline core::Error putText(Db& db, int64_t id, std::string_view body, int64_t mtime = 0) {
  auto c = db.Acquire();
  if (!c.ok()) return c.error();
  return putText(*c, id, body, mtime);
}

// An index in a temporary folder, open from construction (`idx` is null when opening
// failed; `error` says why).
struct TempIndex {
  TempDir dir;
  std::unique_ptr<Index> idx;
  core::Error error;

  TempIndex() { reopen(); }
  std::string dbPath() const { return dir.at("index.db"); }
  // Closes (when open) and opens the same database again.
  void reopen() {
    if (idx) (void)idx->Close();
    idx.reset();
    auto r = Index::Open(dbPath());
    if (r.ok()) {
      idx = std::move(r).value();
    } else {
      error = r.error();
    }
  }
};

}  // namespace qmh::index::testing
