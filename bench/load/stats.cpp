/*
 * Collects latencies, errors, bytes and empty answers for each kind of request, and turns them
 * into report rows with nearest-rank percentiles. Add and Fail write into the slot indexed by
 * Kind, and Merge appends one Tally's slots to another's. Rows sorts a copy of each slot's
 * latencies, so the Tally itself stays unsorted and can still be merged afterwards.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace qmh::load {

// kCount marks the number of kinds and is not a kind itself, so it falls through to "?".
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kCategory:
      return "list-category";
    case Kind::kFolder:
      return "list-folder";
    case Kind::kSearchWord:
      return "search-word";
    case Kind::kSearchName:
      return "search-name";
    case Kind::kThumb:
      return "thumb";
    case Kind::kRead:
      return "read";
    case Kind::kCount:
      break;
  }
  return "?";
}

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // The rank is ceil(q·n), clamped to 1..n and then made zero-based. With 100 values, q=0.99 gives
  // rank 99 (index 98), and q=0 gives rank 0, which the clamp turns into the first value.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void Tally::Add(Kind k, std::chrono::nanoseconds took, int64_t bytes, bool empty) {
  auto& o = kinds_[static_cast<std::size_t>(k)];
  o.empty += empty ? 1 : 0;
  o.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  o.bytes += bytes;
}

void Tally::Fail(Kind k) { ++kinds_[static_cast<std::size_t>(k)].errors; }

void Tally::Merge(const Tally& other) {
  for (std::size_t i = 0; i < kKinds; ++i) {
    auto& to = kinds_[i];
    const auto& from = other.kinds_[i];
    to.ms.insert(to.ms.end(), from.ms.begin(), from.ms.end());
    to.errors += from.errors;
    to.bytes += from.bytes;
    to.empty += from.empty;
  }
}

std::vector<Tally::Row> Tally::Rows() const {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < kKinds; ++i) {
    const auto& o = kinds_[i];
    // A kind that was never asked, with neither answers nor failures, gets no row.
    if (o.ms.empty() && o.errors == 0) continue;
    std::vector<double> sorted = o.ms;
    std::sort(sorted.begin(), sorted.end());
    rows.push_back(Row{KindName(static_cast<Kind>(i)), static_cast<int64_t>(sorted.size()), o.errors, o.bytes, o.empty,
                       Percentile(sorted, 0.50), Percentile(sorted, 0.99)});
  }
  return rows;
}

int64_t Tally::Requests() const {
  int64_t n = 0;
  // A failure counts as a request as well as an error.
  for (const auto& o : kinds_) n += static_cast<int64_t>(o.ms.size()) + o.errors;
  return n;
}

int64_t Tally::Errors() const {
  int64_t n = 0;
  for (const auto& o : kinds_) n += o.errors;
  return n;
}

}  // namespace qmh::load
