// Keeps the first bytes of a stream and counts the rest, so a producer can be drained to
// its end without the reader's memory growing with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmh::index::pdf {

class LimitWriter {
 public:
  explicit LimitWriter(std::size_t limit) : limit_(limit) {}

  // Keeps what still fits under the limit and drops the rest.
  void Write(std::string_view data);

  const std::string& kept() const { return kept_; }
  std::string Take() { return std::move(kept_); }
  // Every byte written, kept or not.
  std::uint64_t total() const { return total_; }
  bool truncated() const { return total_ > limit_; }

 private:
  std::size_t limit_;
  std::string kept_;
  std::uint64_t total_ = 0;
};

}  // namespace qmh::index::pdf
