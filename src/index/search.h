// Search by the words of a file's path and of its document text: four passes (names
// with the words, names with shortened words, texts with the words, texts with
// shortened words), each ranked by the full-text index, without repeats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Up to pageLimit(limit) files, name matches first. Never fails: a pass whose query
// fails adds nothing.
std::vector<File> search(Db& db, std::string_view query, int64_t limit);

}  // namespace qmh::index
