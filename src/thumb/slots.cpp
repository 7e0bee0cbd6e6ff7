#include "thumb/slots.h"

namespace qmh::thumb {

Slots::Slot& Slots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void Slots::Slot::release() {
  if (owner_ == nullptr) return;
  owner_->tokens_.TryPop();
  owner_ = nullptr;
}

core::Result<Slot> Slots::Acquire(const core::Context& ctx) {
  // A request already given up must not take a slot even when one is free.
  if (ctx.done()) return ctx.err();
  if (!tokens_.Push(1, ctx)) {
    return ctx.done() ? ctx.err() : core::Error::New("thumbnail slots closed");
  }
  return Slot(this);
}

Slots& ProcessSlots() {
  // The one process-wide state of thumbnails: every connection shares these slots.
  static Slots slots(kThumbSlots);
  return slots;
}

core::Result<Slot> AcquireSlot(const core::Context& ctx) { return ProcessSlots().Acquire(ctx); }

}  // namespace qmh::thumb
