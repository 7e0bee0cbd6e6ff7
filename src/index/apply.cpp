/*
 * Brings index rows in step with the disk for a set of changed relative paths, checking each with
 * lstat. A missing path deletes its rows, a directory is rescanned through Scan, and anything else
 * is upserted as one file with the rows below it dropped. CleanRel normalises paths before they
 * get here.
 */
#include "index/apply.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/log.h"
#include "index/skip.h"

namespace qmh::index {

using core::Error;

// Walks element by element: "/a//b/./c/" gives "a/b/c". Any ".." element gives nothing, and so
// does a path with no element left.
std::optional<std::string> CleanRel(std::string_view rel) {
  std::string out;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view elem = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out.append(elem);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool ApplyChanges(Writer& w, const ScanConfig& cfg, const core::Context& stop, const std::string& folder,
                  const std::string& root, const PathSet& paths) {
  bool subtree = false;
  for (const std::string& rel : paths) {
    if (stop.done()) break;
    std::string abs = root;
    if (abs.empty() || abs.back() != '/') abs += '/';
    abs += rel;
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    Error err;
    struct stat st {};
    // ENOTDIR counts as gone too, because an element above the path became a file.
    if (::lstat(abs.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) continue;  // cannot be examined: leave it
      err = w.DeletePath(folder, rel);
    } else {
      const EntryKind kind = KindOfMode(st.st_mode);
      if (Skip(name, kind) || InsideSkipped(root, rel)) continue;
      if (kind == EntryKind::kDir) {
        subtree = true;
        err = Scan(w, cfg, stop, folder, root, rel).error();
      } else {
        const Found f{rel, slash == std::string::npos ? 0 : slash + 1, static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec)};
        err = w.Upsert(stop, folder, std::span<const Found>(&f, 1), NowNanos());
        // Drops rows left from a directory that this file replaced.
        if (!err) err = w.DeleteBelow(folder, rel);
      }
    }
    if (err && !stop.done()) core::Logf("spis: zmiana {}: {}", rel, err);
  }
  return subtree;
}

}  // namespace qmh::index
