// Reading a Source for the decoders: sequentially through one buffer (for decoders that
// pull bytes through callbacks), or a prefix or the whole file at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "thumb/source.h"

namespace qmh::thumb {

class Reader {
 public:
  explicit Reader(Source& src, std::size_t bufSize = 64 * 1024);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The buffered bytes not read yet, refilling first when there are none; they count as
  // read. Empty at the end of the file or after a failed read. The span stays valid
  // until the next call.
  std::span<const uint8_t> Next();
  // Copies up to dst.size() bytes; fewer only at the end of the file or on failure.
  std::size_t Read(std::span<uint8_t> dst);
  // Moves forward; going past the end leaves the reader at the end.
  void Skip(uint64_t n);
  // True at the end of the file (nothing buffered and nothing left to read).
  bool AtEnd();
  // A read of the source failed (rather than the file ending).
  bool failed() const { return failed_; }

 private:
  bool fill();

  Source& src_;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  uint64_t fileOff_ = 0;  // file offset just after buf_[end_ - 1]
  bool failed_ = false;
};

// Up to the first `n` bytes of the file.
core::Result<core::Bytes> ReadPrefix(Source& src, std::size_t n);
// The whole file; the caller bounds Size() first.
core::Result<core::Bytes> ReadWhole(Source& src);

}  // namespace qmh::thumb
