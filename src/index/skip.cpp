/*
 * Decides which directory entries the index leaves out. Skip applies name rules first, comparing
 * the program's own names by ASCII case folding, then rejects anything that is not a regular file
 * or directory, then hidden names. InsideSkipped applies the same rules to each existing parent of
 * a relative path, using lstat so that links are judged as links.
 */
#include "index/skip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace qmh::index {

namespace {

// The cast to unsigned char keeps UTF-8 bytes of names out of the negative range that is undefined
// for tolower.
char lowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The program's own names are plain ASCII, so folding ASCII letters is enough.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDir;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kSpecial;
}

bool Hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool Skip(std::string_view name, EntryKind kind) {
  // "~$" needs its own test because it starts with "~", not "$".
  if (name.starts_with("~$") || name.starts_with("$")) return true;
  if (equalFold(name, "desktop.ini") || equalFold(name, "thumbs.db")) return true;
  if (equalFold(name, ".quillmere-kosz") || endsWithFold(name, ".qmhpart")) return true;
  if (kind != EntryKind::kFile && kind != EntryKind::kDir) return true;
  return Hidden(name);
}

bool InsideSkipped(const std::string& root, std::string_view rel) {
  std::string_view dir = rel;
  // Each round drops the last component, so "a/b/c.txt" checks "a/b", then "a", and never the path
  // itself.
  for (;;) {
    const auto slash = dir.rfind('/');
    if (slash == std::string_view::npos) return false;
    dir = dir.substr(0, slash);
    if (dir.empty() || dir == ".") return false;
    const auto nameAt = dir.rfind('/');
    const std::string_view name = nameAt == std::string_view::npos ? dir : dir.substr(nameAt + 1);
    std::string path = root;
    if (path.empty() || path.back() != '/') path += '/';
    path.append(dir);
    struct stat st {};
    // A parent that lstat cannot read is passed over, not treated as skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (Skip(name, KindOfMode(st.st_mode))) return true;
  }
}

}  // namespace qmh::index
