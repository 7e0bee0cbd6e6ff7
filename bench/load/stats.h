// What each phone measured: per kind of request the latencies, failures and bytes,
// kept without locks by the phone's own thread and merged once the run is over.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::load {

enum class Kind { kCategory, kFolder, kSearchWord, kSearchName, kThumb, kRead, kCount };
inline constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::kCount);

std::string_view KindName(Kind k);

// The value below which a share `q` (0..1) of `sorted` lies, by nearest rank; 0 when
// empty.
double Percentile(const std::vector<double>& sorted, double q);

class Tally {
 public:
  // `empty`: answered, but with nothing in it (allowed only where nothing may be found).
  void Add(Kind k, std::chrono::nanoseconds took, int64_t bytes, bool empty = false);
  void Fail(Kind k);
  void Merge(const Tally& o);

  struct Row {
    std::string_view kind;
    int64_t count = 0;  // successful requests
    int64_t errors = 0;
    int64_t bytes = 0;
    int64_t empty = 0;
    double p50ms = 0, p99ms = 0;
  };
  // One row per kind that was asked at least once, in the order of Kind.
  std::vector<Row> Rows() const;
  int64_t Requests() const;  // successful and failed
  int64_t Errors() const;
  int64_t Bytes(Kind k) const { return of(k).bytes; }

 private:
  struct Of {
    std::vector<double> ms;
    int64_t errors = 0;
    int64_t bytes = 0;
    int64_t empty = 0;
  };
  const Of& of(Kind k) const { return kinds_[static_cast<std::size_t>(k)]; }
  std::array<Of, kKinds> kinds_;
};

}  // namespace qmh::load
