/*
 * Turns a query into folded word tokens and builds FTS5 prefix-match expressions from them. Up to
 * four ranked passes then run: file names first, then document texts, each with the exact words
 * and then, if any word was cut, with shortened words. Results are merged by (folder, rel) until
 * the page limit. Name matches with equal rank come newest first.
 */
#include "index/search.h"

#include <utf8proc.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.h"
#include "index/fold.h"
#include "index/query.h"

namespace qmh::index {
namespace {

constexpr std::string_view kNamesSQL =
    "SELECT f.folder, f.rel, f.name, f.cat, f.size, f.mtime FROM files_fts JOIN files f ON f.id=files_fts.rowid\n"
    "\t\tWHERE files_fts MATCH ? ORDER BY rank, f.mtime DESC LIMIT ?";
constexpr std::string_view kTextsSQL =
    "SELECT f.folder, f.rel, f.name, f.cat, f.size, f.mtime FROM texts_fts JOIN files f ON f.id=texts_fts.rowid\n"
    "\t\tWHERE texts_fts MATCH ? ORDER BY rank LIMIT ?";

// Letters and decimal digits only; an invalid byte, like punctuation or space, ends the current
// word.
bool wordChar(char32_t r) {
  if (r == core::kRuneError) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

const core::Error kQueryTooLong = core::Error::New(
    fmt::format("zapytanie za długie (najwyżej {} słowa i {} bajtów)", kMaxQueryWords, kMaxQueryBytes));

std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  while (!s.empty()) {
    auto [r, n] = core::DecodeRune(s);
    if (wordChar(r)) {
      cur.append(s.substr(0, n));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    s.remove_prefix(n);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string shorten(std::string_view token) {
  const std::size_t chars = core::RuneCount(token);
  // For example, "dokumenty" (9 characters) becomes "dokumen", "zdjęcia" (7) becomes "zdjęci", and
  // "plik" stays whole.
  std::size_t drop = chars >= 8 ? 2 : chars >= 6 ? 1 : 0;
  std::size_t end = token.size();
  // Step back over whole characters (tokens are valid UTF-8).
  while (drop > 0 && end > 0) {
    --end;
    while (end > 0 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) --end;
    --drop;
  }
  return std::string(token.substr(0, end));
}

std::string ftsQuery(const std::vector<std::string>& toks) {
  std::string q;
  for (const auto& t : toks) {
    if (!q.empty()) q += ' ';
    q += '"';
    // Tokens from `tokens` hold no quote; double any so that no token can end its string.
    for (char c : t) {
      if (c == '"') q += '"';
      q += c;
    }
    // For example, tokens {"ala", "kot"} give "ala"* "kot"*; FTS5 requires every term by default.
    q += "\"*";
  }
  return q;
}

core::Result<std::vector<std::string>> queryWords(std::string_view text) {
  // The byte limit is checked on the raw text, before fold runs on it.
  if (text.size() > kMaxQueryBytes) return kQueryTooLong;
  std::vector<std::string> words = tokens(fold(text));
  if (words.size() > kMaxQueryWords) return kQueryTooLong;
  return words;
}

core::Result<std::vector<File>> search(Db& db, const core::Context& ctx, std::string_view text, int64_t limit) {
  limit = pageLimit(limit);
  auto words = queryWords(text);
  if (!words.ok()) return words.error();
  const std::vector<std::string> exact = std::move(words).value();
  // A query with no words, such as only punctuation, returns an empty list without touching the
  // database.
  if (exact.empty()) return std::vector<File>{};
  std::vector<std::string> shortened;
  bool anyShort = false;
  for (const auto& t : exact) {
    shortened.push_back(shorten(t));
    // A shortened word is always a strict byte prefix, so a length change means it was cut.
    if (shortened.back().size() != t.size()) anyShort = true;
  }
  const std::string exactQ = ftsQuery(exact);
  // When no word is cut, the shortened passes would only repeat the exact ones, so they are left
  // out.
  const std::string shortQ = anyShort ? ftsQuery(shortened) : std::string();

  struct Pass {
    std::string_view sql;
    const std::string* match;
  };
  std::vector<Pass> passes{{kNamesSQL, &exactQ}};
  if (anyShort) passes.push_back({kNamesSQL, &shortQ});
  passes.push_back({kTextsSQL, &exactQ});
  if (anyShort) passes.push_back({kTextsSQL, &shortQ});

  std::vector<File> out;
  std::set<std::pair<std::string, std::string>> taken;  // (folder, rel)
  for (const auto& p : passes) {
    // Each pass asks for `limit` rows, because earlier passes may already hold some of them.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    auto rows = query(db, ctx, p.sql, {Arg{*p.match}, Arg{limit}});
    // Checked before rows.ok(), so a statement stopped by the context ends the search with ctx's
    // error instead of being skipped.
    if (ctx.done()) return ctx.err();
    if (!rows.ok()) continue;
    for (auto& f : *rows) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      // The first pass to return a file keeps it; later duplicates are dropped.
      if (!taken.emplace(f.Folder, f.Rel).second) continue;
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<File> search(Db& db, std::string_view text, int64_t limit) {
  auto found = search(db, core::Context::Background(), text, limit);
  // kQueryTooLong or any other error becomes an empty list.
  return found.ok() ? std::move(found).value() : std::vector<File>{};
}

}  // namespace qmh::index
