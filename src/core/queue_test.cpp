/*
 * Checks BoundedQueue's refusals, FIFO order, wakeups on Close and on a context ending, and a
 * blocked Push that resumes once room appears. Blocking calls run through std::async and are
 * awaited for at most kPatience, so a missed wakeup fails the test instead of hanging it.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace qmh::core {
namespace {

using namespace std::chrono_literals;
// Upper bound for a blocked call to return; reaching it fails the test.
constexpr auto kPatience = 10s;

TEST(QueueTest, TryPushRefusesWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.size(), 2u);
  // Taking the front frees a slot, so 3 fits and the queue holds 2 then 3.
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  // What it holds is still handed out, in order.
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  // Closed and empty: Pop returns nothing at once instead of waiting.
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(QueueTest, CloseWakesWaitingPop) {
  BoundedQueue<std::string> q(1);
  auto popped = std::async(std::launch::async, [&] { return q.Pop(); });
  q.Close();
  ASSERT_EQ(popped.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(popped.get(), std::nullopt);
}

TEST(QueueTest, CloseWakesWaitingPush) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto pushed = std::async(std::launch::async, [&] { return q.Push(2); });
  q.Close();
  ASSERT_EQ(pushed.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(pushed.get());
  // The refused push leaves only the value that was there before.
  EXPECT_EQ(q.size(), 1u);
}

TEST(QueueTest, PopEndsWithContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto popped = std::async(std::launch::async, [&, c = ctx] { return q.Pop(c); });
  cancel();
  ASSERT_EQ(popped.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(popped.get(), std::nullopt);

  // A deadline ends it without anyone cancelling.
  auto [tctx, tcancel] = Context::WithTimeout(Context::Background(), 10ms);
  // The queue is empty, so Pop returns nothing once the 10 ms deadline passes.
  EXPECT_EQ(q.Pop(tctx), std::nullopt);
  tcancel();
}

TEST(QueueTest, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto pushed = std::async(std::launch::async, [&] { return q.Push(2); });
  EXPECT_EQ(q.Pop(), 1);
  ASSERT_EQ(pushed.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.Pop(), 2);
}

TEST(QueueTest, PushWithEndedContextFailsWhenFull) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context has already ended and the queue is full, so the wait ends at once and the value is
  // refused.
  EXPECT_FALSE(q.Push(2, ctx));
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace qmh::core
