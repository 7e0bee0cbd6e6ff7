// The limit on thumbnails made at the same time: a queue of tokens of fixed capacity
// used as a counting semaphore. Taking a slot puts a token in (waiting while the queue
// is full); dropping the slot takes it out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"

namespace qmh::thumb {

// Thumbnails decoded at once in the whole agent.
inline constexpr std::size_t kThumbSlots = 2;

class Slots {
 public:
  // Held while a thumbnail is made; gives the slot back when dropped.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    bool held() const { return owner_ != nullptr; }

   private:
    friend class Slots;
    explicit Slot(Slots* owner) : owner_(owner) {}
    void release();
    Slots* owner_ = nullptr;
  };

  explicit Slots(std::size_t capacity) : tokens_(capacity) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Waits while every slot is taken; the context's error if it ends first (or has).
  core::Result<Slot> Acquire(const core::Context& ctx);
  std::size_t available() const { return tokens_.capacity() - tokens_.size(); }

 private:
  core::BoundedQueue<uint8_t> tokens_;
};
using Slot = Slots::Slot;

// The process's slots (kThumbSlots of them), made on first use.
Slots& ProcessSlots();
// A slot of ProcessSlots(): `auto s = AcquireSlot(ctx); if (!s.ok()) ...`.
core::Result<Slot> AcquireSlot(const core::Context& ctx);

}  // namespace qmh::thumb
