/*
 * Reads a Source forward through one reusable buffer. Bytes from pos_ to end_ are unread, and
 * fileOff_ is the offset the next fill reads from. Next, Read and AtEnd refill through fill, which
 * makes a failed read stick, while Skip moves fileOff_ without reading. ReadPrefix reads from
 * offset 0 straight into one vector.
 */
#include "thumb/reader.h"

#include <algorithm>
#include <cstring>

namespace qmh::thumb {

Reader::Reader(Source& src, std::size_t bufSize) : src_(src), buf_(bufSize) {}

bool Reader::fill() {
  if (failed_) return false;
  pos_ = end_ = 0;
  if (fileOff_ >= src_.Size()) return false;
  auto n = src_.ReadAt(fileOff_, buf_);
  if (!n.ok()) {
    failed_ = true;
    return false;
  }
  end_ = std::min(*n, buf_.size());
  fileOff_ += end_;
  return end_ > 0;
}

std::span<const uint8_t> Reader::Next() {
  if (pos_ == end_ && !fill()) return {};
  std::span<const uint8_t> s(buf_.data() + pos_, end_ - pos_);
  pos_ = end_;
  return s;
}

std::size_t Reader::Read(std::span<uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    if (pos_ == end_ && !fill()) break;
    const std::size_t n = std::min(dst.size() - got, end_ - pos_);
    std::memcpy(dst.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
  }
  return got;
}

void Reader::Skip(uint64_t n) {
  const std::size_t buffered = end_ - pos_;
  if (n <= buffered) {
    pos_ += static_cast<std::size_t>(n);
    return;
  }
  n -= buffered;
  pos_ = end_ = 0;
  const uint64_t size = src_.Size();
  // Lands on the file size when the skip reaches or passes it. The min keeps size minus fileOff_
  // from wrapping when fileOff_ is already at size.
  fileOff_ = n >= size - std::min(fileOff_, size) ? size : fileOff_ + n;
}

bool Reader::AtEnd() { return pos_ == end_ && !fill(); }

core::Result<core::Bytes> ReadPrefix(Source& src, std::size_t n) {
  core::Bytes out(static_cast<std::size_t>(std::min<uint64_t>(n, src.Size())));
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = src.ReadAt(got, std::span<uint8_t>(out).subspan(got));
    if (!r.ok()) return r.error();
    // A zero read means the file ended early, and the result is cut to what arrived.
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

core::Result<core::Bytes> ReadWhole(Source& src) {
  return ReadPrefix(src, static_cast<std::size_t>(src.Size()));
}

}  // namespace qmh::thumb
