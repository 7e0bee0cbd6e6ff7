// Search by the words of a file's path and of its document text: four passes (names
// with the words, names with shortened words, texts with the words, texts with
// shortened words), each ranked by the full-text index, without repeats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "index/db.h"
#include "index/records.h"

namespace qmh::index {

// The words of a folded text: maximal runs of letters and decimal digits.
std::vector<std::string> tokens(std::string_view folded);

// A word cut so that inflected forms still match as prefixes: 8 or more characters
// lose their last two, 6 or 7 their last one, shorter words stay whole.
std::string shorten(std::string_view token);

// The full-text match expression: every token as a quoted prefix term, all required.
std::string ftsQuery(const std::vector<std::string>& tokens);

// The most a query may hold. Every word is a required prefix term, so the cost of a
// query grows with its words; people type a few.
inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxQueryWords = 32;

// A query past kMaxQueryBytes or kMaxQueryWords.
extern const core::Error kQueryTooLong;

// The folded words of a query; kQueryTooLong past the limits, checked before the text
// is folded.
core::Result<std::vector<std::string>> queryWords(std::string_view query);

// Up to pageLimit(limit) files, name matches first. Fails only with kQueryTooLong, or
// with ctx's error once ctx has ended (the running statement is interrupted); a pass
// whose query fails otherwise adds nothing.
core::Result<std::vector<File>> search(Db& db, const core::Context& ctx, std::string_view query, int64_t limit);
// The same without a stop signal, and empty for a refused query.
std::vector<File> search(Db& db, std::string_view query, int64_t limit);

}  // namespace qmh::index
