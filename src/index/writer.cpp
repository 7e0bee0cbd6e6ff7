/*
 * Writes file rows into the index under the writer lock. Upsert first marks unchanged files with
 * the new generation and inserts or updates only the others, in batched statements. DeleteUnseen
 * then removes the rows of a folder or subtree that kept an older generation. The other deletes
 * remove a path with everything below it, only what lies below a path, or whole folders.
 */
#include "index/writer.h"

#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "index/categories.h"
#include "index/fold.h"

namespace qmh::index {

using core::Error;

namespace {

// It matches only when size and mtime are unchanged, so a row it updated needs no rewrite.
constexpr std::string_view kSeen = "UPDATE files SET seen=? WHERE folder=? AND rel=? AND size=? AND mtime=?";
// Rows written per upsert statement, largest first; the last size is 1, so any number
// of rows is written with few distinct statements.
constexpr std::size_t kUpsertChunks[] = {64, 16, 4, 1};

// The upsert of `rows` files at once.
const std::string& upsertSQL(std::size_t rows) {
  // Built once, one text per chunk size and in the same order as kUpsertChunks.
  static const auto texts = [] {
    std::vector<std::string> out;
    for (const std::size_t n : kUpsertChunks) {
      std::string sql = "INSERT INTO files(folder, rel, name, ext, cat, size, mtime, seen, fname) VALUES";
      for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
      sql +=
          "\n\t\tON CONFLICT(folder, rel) DO UPDATE SET name=excluded.name, ext=excluded.ext, cat=excluded.cat, "
          "size=excluded.size,\n\t\tmtime=excluded.mtime, seen=excluded.seen, fname=excluded.fname";
      out.push_back(std::move(sql));
    }
    return out;
  }();
  for (std::size_t i = 0; i < std::size(kUpsertChunks); ++i) {
    if (kUpsertChunks[i] == rows) return texts[i];
  }
  // Reached only for a size not in kUpsertChunks; Upsert asks only for sizes listed there.
  return texts.back();
}

// "0" is the character after "/": [rel + "/", rel + "0") holds exactly the paths below rel.
std::string below(const std::string& rel) { return rel + "/"; }
// For rel "a" the range is ["a/", "a0"). It holds "a/b" but not "a-b" or "a.txt", since '-' and
// '.' sort before '/'.
std::string pastBelow(const std::string& rel) { return rel + "0"; }

}  // namespace

int64_t NowNanos() {
  // Wall-clock nanoseconds since the epoch.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ExtOf(std::string_view name) {
  // Takes the text after the last dot, passed through lower. "x.tar.GZ" gives "gz", a name without
  // a dot gives an empty string, and so does a name ending in a dot.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower(name.substr(dot + 1));
}

Error Writer::Upsert(const core::Context& stop, const std::string& folder, std::span<const Found> batch,
                     int64_t gen) {
  std::lock_guard lk(wmu_);
  // Checked after the writer lock is taken, so a stop signal that fired while this call waited for
  // another writer skips the write.
  if (stop.done()) return stop.err();
  auto c = db_.Acquire();
  if (!c.ok()) return c.error();
  auto tx = Tx::Begin(*c);
  if (!tx.ok()) return tx.error();
  auto seen = c->Prepare(kSeen);
  if (!seen.ok()) return seen.error();
  std::vector<const Found*> fresh;  // new or changed files
  for (const Found& f : batch) {
    if (Error err = seen->Bind({gen, folder, f.rel, f.size, f.mtime})) return err;
    Error err = seen->Run();
    // Reset comes before the error check, so the statement can be bound again for the next file.
    seen->Reset();
    if (err) return err;
    // No row matched the folder, rel, size and mtime, so the file is new or changed. Matched rows
    // already carry the new generation.
    if (c->Changes() == 0) fresh.push_back(&f);
  }
  // Several rows per statement: every statement that fires the full-text triggers
  // makes the full-text table write out what it holds, so row by row would leave a
  // segment per file for later merging.
  std::span<const Found* const> rest(fresh);
  for (const std::size_t chunk : kUpsertChunks) {
    while (rest.size() >= chunk) {
      auto put = c->Prepare(upsertSQL(chunk));
      if (!put.ok()) return put.error();
      std::vector<Arg> args;
      args.reserve(chunk * 9);
      for (const Found* f : rest.first(chunk)) {
        const std::string name(f->name());
        std::string ext = ExtOf(name);
        std::string cat(Category(ext));
        // The values follow the column order of the upsert text, nine per row, matching its nine
        // placeholders.
        args.insert(args.end(), {folder, f->rel, name, std::move(ext), std::move(cat), f->size, f->mtime, gen,
                                 searchText(f->rel)});
      }
      if (Error err = put->Bind(args)) return err;
      if (Error err = put->Run()) return err;
      // Each chunk size is used while it fits, so a remainder falls through to the smaller sizes.
      rest = rest.subspan(chunk);
    }
  }
  // Everything in the batch is committed in one transaction.
  return tx->Commit();
}

Error Writer::DeleteUnseen(const core::Context& stop, const std::string& folder, const std::string& rel,
                           int64_t gen) {
  std::lock_guard lk(wmu_);
  if (stop.done()) return stop.err();
  auto c = db_.Acquire();
  if (!c.ok()) return c.error();
  // An empty rel means the whole folder: every row of it not seen in this generation is removed.
  if (rel.empty()) return c->Run("DELETE FROM files WHERE folder=? AND seen<>?", {folder, gen});
  // Removes the path itself and everything below it, if their rows kept an older generation.
  return c->Run("DELETE FROM files WHERE folder=? AND seen<>? AND (rel=? OR (rel>=? AND rel<?))",
                {folder, gen, rel, below(rel), pastBelow(rel)});
}

Error Writer::DeletePath(const std::string& folder, const std::string& rel) {
  std::lock_guard lk(wmu_);
  auto c = db_.Acquire();
  if (!c.ok()) return c.error();
  // Removes the path and everything below it, whatever their generation.
  return c->Run("DELETE FROM files WHERE folder=? AND (rel=? OR (rel>=? AND rel<?))",
                {folder, rel, below(rel), pastBelow(rel)});
}

Error Writer::DeleteBelow(const std::string& folder, const std::string& rel) {
  {
    // Almost always there is nothing below a file: look without the writer lock first.
    auto c = db_.Acquire();
    if (!c.ok()) return c.error();
    auto st = c->Prepare("SELECT 1 FROM files WHERE folder=? AND rel>=? AND rel<? LIMIT 1");
    if (!st.ok()) return st.error();
    if (Error err = st->Bind({folder, below(rel), pastBelow(rel)})) return err;
    auto row = st->Step();
    if (!row.ok()) return row.error();
    // Returns without taking the writer lock when no row lies below rel.
    if (!*row) return {};
  }
  std::lock_guard lk(wmu_);
  auto c = db_.Acquire();
  if (!c.ok()) return c.error();
  // Removes only the rows below rel; the row for rel itself stays.
  return c->Run("DELETE FROM files WHERE folder=? AND rel>=? AND rel<?", {folder, below(rel), pastBelow(rel)});
}

void Writer::DeleteFoldersExcept(const std::set<std::string>& keep, const std::vector<std::string>& gone) {
  std::lock_guard lk(wmu_);
  auto c = db_.Acquire();
  if (!c.ok()) {
    core::Logf("spis: usuwanie folderu: {}", c.error());
    return;
  }
  // Starts from the folders named as gone and adds every folder in the table that is not in
  // `keep`. A folder in both lists is deleted twice, which removes nothing more.
  std::vector<std::string> drop = gone;
  {
    auto st = c->Prepare("SELECT DISTINCT folder FROM files");
    if (!st.ok()) {
      core::Logf("spis: usuwanie folderu: {}", st.error());
    } else {
      for (;;) {
        auto row = st->Step();
        if (!row.ok()) {
          core::Logf("spis: usuwanie folderu: {}", row.error());
          break;
        }
        if (!*row) break;
        std::string id(st->Text(0));
        if (!keep.contains(id)) drop.push_back(std::move(id));
      }
    }
  }
  for (const auto& id : drop) {
    // A failure is logged, and the remaining folders are still deleted.
    if (Error err = c->Run("DELETE FROM files WHERE folder=?", {id})) core::Logf("spis: usuwanie folderu: {}", err);
  }
}

}  // namespace qmh::index
