// The file a thumbnail is made from: read at offsets, its size known up front. The file
// server hands out its own handles through this interface; FdSource and MemorySource
// serve tools, tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace qmh::thumb {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to buf.size() bytes at `off`; fewer only at the end of the file (0 there).
  virtual core::Result<std::size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) = 0;
  // The size when the file was opened. Reads never go past it, even if the file grows.
  virtual uint64_t Size() const = 0;
};

// A file descriptor the caller keeps open (and closes); pread, so the descriptor's own
// offset is left alone.
class FdSource final : public Source {
 public:
  // Takes the size from fstat now; a descriptor fstat refuses reads as empty.
  explicit FdSource(int fd);
  core::Result<std::size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override;
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// Bytes in memory, which must outlive the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  core::Result<std::size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override;
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace qmh::thumb
