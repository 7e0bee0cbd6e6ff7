// Bytes that hold a secret: wiped from memory when destroyed or cleared.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <vector>

namespace qmh::core {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> b) : b_(std::move(b)) {}
  SecretBytes(const uint8_t* p, std::size_t n) : b_(p, p + n) {}
  // A copy is a second buffer, which its own destructor wipes.
  SecretBytes(const SecretBytes&) = default;
  // The old bytes are wiped before the copy replaces them, so the earlier secret does not stay in
  // released memory.
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() {
    // vector::clear does not overwrite its bytes, so they are zeroed first; only size() bytes are
    // wiped, not spare capacity.
    if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
    b_.clear();
  }
  bool empty() const { return b_.empty(); }
  std::size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  const std::vector<uint8_t>& bytes() const { return b_; }
  std::span<const uint8_t> span() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace qmh::core
