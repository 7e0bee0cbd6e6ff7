/*
 * Write counts every byte and then appends only what still fits: with limit 4, writes "abc" and
 * "def" keep "abcd" and count 6.
 */
#include "index/pdf/limit_writer.h"

#include <algorithm>

namespace qmh::index::pdf {

void LimitWriter::Write(std::string_view data) {
  total_ += data.size();
  if (kept_.size() >= limit_) return;
  kept_.append(data.substr(0, std::min(data.size(), limit_ - kept_.size())));
}

}  // namespace qmh::index::pdf
