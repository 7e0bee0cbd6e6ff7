/*
 * Checks MemoryPipe's contract: message boundaries and order per direction, the optional size
 * limit and read-buffer check, and the per-direction capacity. It also checks how closing or
 * dropping an end ends blocked and later calls on both ends. Blocking tests run calls on
 * std::async threads and wait at most kDeadline, so a call that never wakes fails the test instead
 * of hanging it.
 */
#include "securechan/memstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/base64.h"

namespace qmh::securechan {
namespace {

using core::Bytes;

constexpr auto kDeadline = std::chrono::seconds(10);

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed Read marks the test failed and returns an empty message, so callers comparing the
// result fail too rather than crash.
Bytes ReadOne(core::MessageStream& s, std::size_t cap = 64) {
  Bytes buf(cap);
  auto n = s.Read(buf);
  EXPECT_TRUE(n.ok()) << n.error().text();
  buf.resize(n.ok() ? *n : 0);
  return buf;
}

TEST(MemoryPipe, KeepsMessageBoundariesAndOrderBothWays) {
  auto [a, b] = MakeMemoryPipe();
  // The empty message is kept as a message of its own.
  for (std::string_view m : {"one", "", "three"}) ASSERT_TRUE(a->Write(Text(m)).ok());
  ASSERT_TRUE(b->Write(Text("back")).ok());
  EXPECT_EQ(ReadOne(*b), Text("one"));
  EXPECT_EQ(ReadOne(*b), Text(""));
  EXPECT_EQ(ReadOne(*b), Text("three"));
  EXPECT_EQ(ReadOne(*a), Text("back"));
}

TEST(MemoryPipe, SizeLimits) {
  struct Case {
    const char* name;
    std::size_t maxMessage;
    std::size_t msgSize;
    std::size_t readBuf;
    const core::Error* writeErr;
    const core::Error* readErr;
  };
  // In the over-limit case the Write is refused before anything is queued, so the case ends after
  // checking that error.
  const Case cases[] = {
      {"at the limit", 8, 8, 8, nullptr, nullptr},
      {"over the limit", 8, 9, 16, &kPipeMessageTooLarge, nullptr},
      {"no limit", 0, 100000, 100000, nullptr, nullptr},
      {"buffer one short", 0, 8, 7, nullptr, &kPipeBufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MakeMemoryPipe(c.maxMessage);
    EXPECT_EQ(a->MaxMessageSize(), c.maxMessage);
    const Bytes msg(c.msgSize, 0x5a);
    const core::Error werr = a->Write(msg);
    if (c.writeErr != nullptr) {
      EXPECT_TRUE(werr.Is(*c.writeErr)) << werr.text();
      continue;
    }
    ASSERT_TRUE(werr.ok()) << werr.text();
    ASSERT_TRUE(a->Write(Text("next")).ok());
    Bytes buf(c.readBuf);
    auto n = b->Read(buf);
    if (c.readErr != nullptr) {
      EXPECT_TRUE(n.error().Is(*c.readErr)) << n.error().text();
    } else {
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), msg);
    }
    // A message that did not fit is gone; the stream goes on with the next one.
    EXPECT_EQ(ReadOne(*b), Text("next"));
  }
}

TEST(MemoryPipe, WriterNeverGetsMoreThanCapacityAhead) {
  constexpr std::size_t kCap = 2;
  constexpr int kCount = 20;
  auto [a, b] = MakeMemoryPipe(0, kCap);
  std::atomic<int> written{0};
  // The lambda holds its own copy of the shared_ptr to end a.
  auto writer = std::async(std::launch::async, [&, a = a] {
    for (int i = 0; i < kCount; ++i) {
      // A non-empty Error is true, so a failed Write ends the writer with false.
      if (a->Write(Bytes{static_cast<uint8_t>(i)})) return false;
      // written rises only after Write returns, so it can lag the queue but never run ahead of it.
      ++written;
    }
    return true;
  });
  for (int i = 0; i < kCount; ++i) {
    // Before this read, i messages have left the queue, so at most i + kCap were accepted.
    EXPECT_LE(written.load(), i + static_cast<int>(kCap));
    EXPECT_EQ(ReadOne(*b), Bytes{static_cast<uint8_t>(i)});
  }
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

TEST(MemoryPipe, CloseWakesBlockedCallsOnBothEnds) {
  struct Case {
    const char* name;
    bool closeReaderEnd;
  };
  for (const Case& c : {Case{"reader closes", true}, Case{"writer closes", false}}) {
    SCOPED_TRACE(c.name);
    // Capacity 1, so a single message fills b's queue.
    auto [a, b] = MakeMemoryPipe(0, 1);
    ASSERT_TRUE(a->Write(Text("fills the queue")).ok());
    // a's Read waits on its empty inbox, a's Write on b's full one.
    auto reader = std::async(std::launch::async, [a = a] {
      Bytes buf(64);
      return a->Read(buf).error();
    });
    auto writer = std::async(std::launch::async, [a = a] { return a->Write(Text("blocked")); });
    // Whichever end closes, both waiting calls wake, because Close sets the shared closed flag and
    // notifies the one condition variable.
    const core::Error closeErr = c.closeReaderEnd ? a->Close() : b->Close();
    EXPECT_TRUE(closeErr.ok());
    // The calls may not have started waiting yet. They still return kStreamClosed, since the
    // closed flag is checked before any wait.
    ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(reader.get().Is(core::kStreamClosed));
    EXPECT_TRUE(writer.get().Is(core::kStreamClosed));
    EXPECT_TRUE(a->Write(Text("late")).Is(core::kStreamClosed));
    EXPECT_TRUE(b->Write(Text("late")).Is(core::kStreamClosed));
  }
}

TEST(MemoryPipe, PeerReadsWhatWasQueuedBeforeClose) {
  auto [a, b] = MakeMemoryPipe();
  ASSERT_TRUE(a->Write(Text("last words")).ok());
  ASSERT_TRUE(b->Write(Text("unread")).ok());
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(a->Close().ok());  // idempotent
  EXPECT_EQ(ReadOne(*b), Text("last words"));
  Bytes buf(64);
  // Once its queued message is read, b's next Read sees the closed pipe.
  EXPECT_TRUE(b->Read(buf).error().Is(core::kStreamClosed));
  // The closing end reads nothing more, not even what was queued for it.
  EXPECT_TRUE(a->Read(buf).error().Is(core::kStreamClosed));
}

TEST(MemoryPipe, DroppingAnEndClosesThePipe) {
  auto [a, b] = MakeMemoryPipe();
  auto reader = std::async(std::launch::async, [b = b] {
    Bytes buf(64);
    return b->Read(buf).error();
  });
  // Drops the only owner of a's End, whose destructor closes the pipe and wakes b's Read.
  a.reset();
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(reader.get().Is(core::kStreamClosed));
}

}  // namespace
}  // namespace qmh::securechan
