/*
 * Tests Slots as a counting semaphore: with every slot taken, Acquire waits until one is dropped.
 * A deadline or cancellation ends that wait with the context's error, a done context never takes a
 * slot, and a moved slot gives its token back only once.
 */
#include "thumb/slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/context.h"

namespace qmh::thumb {
namespace {

using namespace std::chrono_literals;
using core::Context;

// Long enough that a wait expected to end soon fails the test only if it hangs.
constexpr auto kEventDeadline = 10s;

TEST(Slots, ThirdWaiterBlocksUntilASlotIsReturned) {
  Slots slots(2);
  auto first = slots.Acquire(Context::Background());
  auto second = slots.Acquire(Context::Background());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(slots.available(), 0u);

  // With both taken, a bounded wait ends by its deadline, not with a slot.
  auto [shortCtx, cancelShort] = Context::WithTimeout(Context::Background(), 50ms);
  auto timedOut = slots.Acquire(shortCtx);
  cancelShort();
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().Is(core::kDeadlineExceeded));

  auto third = std::async(std::launch::async, [&] { return slots.Acquire(Context::Background()); });
  // Not ready straight away, because both slots are still held.
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  { Slot back = std::move(first).value(); }  // returned here
  ASSERT_EQ(third.wait_for(kEventDeadline), std::future_status::ready);
  auto got = third.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->held());
  // The returned token went straight to the waiting third call.
  EXPECT_EQ(slots.available(), 0u);
}

TEST(Slots, CancellingAWaiterEndsItsWait) {
  Slots slots(1);
  auto held = slots.Acquire(Context::Background());
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return slots.Acquire(c); });
  cancel();
  ASSERT_EQ(waiter.wait_for(kEventDeadline), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(core::kCanceled));
  EXPECT_EQ(slots.available(), 0u);  // the held slot is still the only one taken
}

TEST(Slots, DoneContextTakesNoSlotAndSlotsComeBackOnceEach) {
  Slots slots(2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Refused before any token is pushed, so the count is unchanged.
  EXPECT_FALSE(slots.Acquire(ctx).ok());
  EXPECT_EQ(slots.available(), 2u);

  auto a = slots.Acquire(Context::Background());
  ASSERT_TRUE(a.ok());
  Slot moved = std::move(a).value();
  Slot again = std::move(moved);  // a moved-from slot gives nothing back
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(slots.available(), 1u);
  // Move-assigning an empty slot releases the one that was held.
  again = Slot();
  EXPECT_EQ(slots.available(), 2u);
}

TEST(Slots, ProcessSlotsAreTwo) {
  EXPECT_EQ(&ProcessSlots(), &ProcessSlots());
  // The count is taken relative to before because these slots are process-wide. The slot held by s
  // goes back when the test ends.
  const std::size_t before = ProcessSlots().available();
  auto s = AcquireSlot(Context::Background());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ProcessSlots().available(), before - 1);
  EXPECT_EQ(kThumbSlots, 2u);
}

}  // namespace
}  // namespace qmh::thumb
