#include "index/list.h"

#include "core/utf8.h"
#include "index/query.h"

namespace qmh::index {
namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = core::DecodeRune(s);
    if (!isSpace(r) || n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = core::DecodeRune(s.substr(start));
    if (n != s.size() - start || !isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

ListQuery listQuery(std::string_view cats, std::string_view folder, int64_t offset, int64_t limit) {
  ListQuery q;
  q.sql = "SELECT folder, rel, name, cat, size, mtime FROM files WHERE 1=1";
  if (!cats.empty()) {
    q.sql += " AND cat IN (?";
    bool first = true;
    std::size_t i = 0;
    for (;;) {
      std::size_t j = cats.find(',', i);
      const std::string_view el = cats.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (!first) q.sql += ",?";
      first = false;
      q.args.emplace_back(std::string(trimSpace(el)));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    q.sql += ")";
  }
  if (!folder.empty()) {
    q.sql += " AND folder=?";
    q.args.emplace_back(std::string(folder));
  }
  q.sql += " ORDER BY mtime DESC LIMIT ? OFFSET ?";
  q.args.emplace_back(pageLimit(limit));
  q.args.emplace_back(offset < 0 ? int64_t{0} : offset);
  return q;
}

core::Result<std::vector<File>> list(Db& db, std::string_view cats, std::string_view folder, int64_t offset,
                                     int64_t limit) {
  const ListQuery q = listQuery(cats, folder, offset, limit);
  return query(db, q.sql, q.args);
}

}  // namespace qmh::index
