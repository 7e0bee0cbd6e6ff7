/*
 * Builds the listing statement by appending filters to a fixed SELECT, with every caller value as
 * a bound Arg rather than SQL text, then runs it through query. The category list is split on
 * commas and each key trimmed, one placeholder per key.
 */
#include "index/list.h"

#include "core/utf8.h"
#include "index/query.h"

namespace qmh::index {

ListQuery listQuery(std::string_view cats, std::string_view folder, int64_t offset, int64_t limit) {
  ListQuery q;
  // "1=1" lets every filter be appended as " AND …".
  q.sql = "SELECT folder, rel, name, cat, size, mtime FROM files WHERE 1=1";
  if (!cats.empty()) {
    q.sql += " AND cat IN (?";
    bool first = true;
    std::size_t i = 0;
    // Runs at least once, so "," gives two empty keys; "photos , videos" gives "photos" and
    // "videos" with "(?,?)".
    for (;;) {
      std::size_t j = cats.find(',', i);
      const std::string_view el = cats.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (!first) q.sql += ",?";
      first = false;
      q.args.emplace_back(std::string(core::TrimSpace(el)));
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
  // Values follow the placeholder order: LIMIT, then OFFSET.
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
