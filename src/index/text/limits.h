// Byte limits that bound the work spent on one file's text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmh::index::text {

// Stored text per file, cut at a UTF-8 character boundary.
inline constexpr std::size_t kMaxText = 300000;
// Plain-text files contribute only their first 4 MiB.
inline constexpr std::size_t kPlainRead = 4194304;
// Other documents larger than this (size recorded in the index) get no text.
inline constexpr int64_t kMaxDocumentSize = 83886080;
// PDFs larger than this on disk get no text.
inline constexpr int64_t kMaxPdfSize = 157286400;
// At most this many matching ZIP members are read.
inline constexpr std::size_t kMaxZipMembers = 400;
// Decompressed XML read per document, and per member.
inline constexpr uint64_t kXmlBudget = 62914560;
inline constexpr uint64_t kXmlMemberLimit = 31457280;

}  // namespace qmh::index::text
