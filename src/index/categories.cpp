/*
 * Maps a file extension to its category key through a map built once from the space-separated
 * lists in kCategoryLists. It also answers, from a separate fixed set, whether an extension is
 * read as plain text. Both look the extension up after passing it through lower.
 */
#include "index/categories.h"

#include <map>
#include <set>
#include <string>

#include "index/fold.h"

namespace qmh::index {
namespace {

using Table = std::map<std::string, std::string_view, std::less<>>;

// Splits each list at spaces. The j > i check drops the empty pieces that doubled, leading or
// trailing spaces would give, and emplace keeps the first key if an extension were listed twice.
// For "pdf", j = npos becomes 3, "pdf" is stored, and i = 4 ends the loop.
Table build() {
  Table t;
  for (const auto& [key, list] : kCategoryLists) {
    std::size_t i = 0;
    while (i < list.size()) {
      std::size_t j = list.find(' ', i);
      if (j == std::string_view::npos) j = list.size();
      if (j > i) t.emplace(std::string(list.substr(i, j - i)), key);
      i = j + 1;
    }
  }
  return t;
}

// Built once, read-only afterwards.
const Table& table() {
  static const Table t = build();
  return t;
}

}  // namespace

std::string_view Category(std::string_view ext) {
  const auto& t = table();
  auto it = t.find(lower(ext));
  return it == t.end() ? kOther : it->second;
}

// csv is plain text here even though Category files it under excel; the two lookups are
// independent.
bool IsPlainText(std::string_view ext) {
  static const std::set<std::string, std::less<>> plain{"txt", "md",  "csv", "log", "json", "xml",
                                                        "html", "htm", "ini", "cfg", "yaml", "yml"};
  return plain.find(lower(ext)) != plain.end();
}

}  // namespace qmh::index
