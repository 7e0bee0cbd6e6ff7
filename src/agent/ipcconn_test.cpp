/*
 * Tests PipeConn on its own at fixed time points. limits() sets short limits: a 10s line deadline,
 * a 5s write stall, a 3s first request and 100 bytes of output. t0 lies one hour past the clock's
 * epoch, and each case calls Feed, NextLine, Hold, Queue or Sent before calling Check or Overdue
 * at t0 plus an offset.
 */
#include "agent/ipcconn.h"

#include <gtest/gtest.h>

#include <functional>

namespace qmh::agent {
namespace {

using Cut = PipeConn::Cut;
using namespace std::chrono_literals;

PipeLimits limits() {
  PipeLimits l;
  l.lineDeadline = 10s;
  l.writeStall = 5s;
  l.maxOutput = 100;
  l.firstRequest = 3s;
  return l;
}

TEST(PipeConn, WhenAClientIsCutOff) {
  const auto t0 = PipeConn::Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::function<void(PipeConn&)> steps;  // all at t0
    std::chrono::seconds later;
    Cut want;
  };
  // Queue appends a line feed, so 100 x's make 101 pending bytes, which is over the 100 limit,
  // while 99 make exactly 100, which is allowed. A whole line not yet taken by NextLine still runs
  // the line clock. "abc" goes out as 4 bytes.
  const Case cases[] = {
      {"idle stays", [](PipeConn&) {}, 3600s, Cut::kNone},
      {"partial line within its time", [&](PipeConn& c) { c.Feed("{\"id\"", t0); }, 9s, Cut::kNone},
      {"partial line too slow", [&](PipeConn& c) { c.Feed("{\"id\"", t0); }, 10s, Cut::kSlowLine},
      {"whole line taken", [&](PipeConn& c) { c.Feed("{}\n", t0); (void)c.NextLine(); }, 3600s, Cut::kNone},
      {"whole line not yet taken", [&](PipeConn& c) { c.Feed("{}\n", t0); }, 10s, Cut::kSlowLine},
      {"held lines do not count", [&](PipeConn& c) { c.Feed("{}\n{", t0); c.Hold(true, t0); }, 3600s, Cut::kNone},
      {"rest at end of stream", [&](PipeConn& c) { c.Feed("{}", t0); (void)c.Rest(); }, 3600s, Cut::kNone},
      {"line then a partial one",
       [&](PipeConn& c) {
         c.Feed("{}\n{", t0);
         (void)c.NextLine();
       },
       10s, Cut::kSlowLine},
      {"output moving", [&](PipeConn& c) { c.Queue("abc", t0); }, 4s, Cut::kNone},
      {"output stalled", [&](PipeConn& c) { c.Queue("abc", t0); }, 5s, Cut::kStalled},
      {"output all sent", [&](PipeConn& c) { c.Queue("abc", t0); c.Sent(4, t0); }, 3600s, Cut::kNone},
      {"output too large", [&](PipeConn& c) { c.Queue(std::string(100, 'x'), t0); }, 0s, Cut::kOverflow},
      {"output at the limit", [&](PipeConn& c) { c.Queue(std::string(99, 'x'), t0); }, 0s, Cut::kNone},
  };
  for (const auto& tc : cases) {
    PipeConn c(limits(), t0);
    // Spoke comes first so Overdue plays no part; Check never returns kSilent.
    c.Spoke();
    tc.steps(c);
    EXPECT_EQ(c.Check(t0 + tc.later), tc.want) << tc.name;
  }
}

// The first request is due a while after the connection opened; the server decides
// what a late one costs.
TEST(PipeConn, FirstRequestIsDue) {
  const auto t0 = PipeConn::Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::function<void(PipeConn&)> steps;  // all at t0
    std::chrono::seconds later;
    bool overdue;
  };
  const Case cases[] = {
      {"silent within its time", [](PipeConn&) {}, 2s, false},
      {"silent too long", [](PipeConn&) {}, 3s, true},
      {"a partial line is no request", [&](PipeConn& c) { c.Feed("{\"id\"", t0); }, 3s, true},
      {"a request came", [](PipeConn& c) { c.Spoke(); }, 3600s, false},
  };
  for (const auto& tc : cases) {
    PipeConn c(limits(), t0);
    tc.steps(c);
    EXPECT_EQ(c.Overdue(t0 + tc.later), tc.overdue) << tc.name;
    // Check stays kNone even when the connection is overdue, because the server's sweep decides
    // what silence costs.
    EXPECT_EQ(c.Check(t0 + tc.later), Cut::kNone) << tc.name;
  }
}

TEST(PipeConn, ProgressRestartsTheStallClock) {
  const auto t0 = PipeConn::Clock::time_point{} + 1h;
  PipeConn c(limits(), t0);
  c.Queue("abcdef", t0);
  // Sending at 4s restarts the stall clock, so the cut comes at 9s rather than 5s; 2 bytes sent
  // leave "cdef\n".
  c.Sent(2, t0 + 4s);
  EXPECT_EQ(c.Check(t0 + 8s), Cut::kNone);
  EXPECT_EQ(c.Check(t0 + 9s), Cut::kStalled);
  EXPECT_EQ(c.Pending(), "cdef\n");
}

TEST(PipeConn, ReleasedHoldRestartsTheLineClock) {
  const auto t0 = PipeConn::Clock::time_point{} + 1h;
  PipeConn c(limits(), t0);
  c.Feed("{", t0);
  // Holding stops the line clock, and releasing it at 60s restarts it from then, so the cut comes
  // at 70s.
  c.Hold(true, t0 + 5s);
  c.Hold(false, t0 + 60s);
  EXPECT_EQ(c.Check(t0 + 69s), Cut::kNone);
  EXPECT_EQ(c.Check(t0 + 70s), Cut::kSlowLine);
}

TEST(PipeConn, LinesAndOutputKeepTheirOrder) {
  const auto t0 = PipeConn::Clock::time_point{} + 1h;
  PipeConn c(limits(), t0);
  c.Feed("a\nb", t0);
  c.Feed("\nc", t0);
  EXPECT_EQ(**c.NextLine(), "a");
  EXPECT_EQ(**c.NextLine(), "b");
  // Only "c" is left and it has no line feed, so NextLine gives nothing and Rest hands it back.
  EXPECT_FALSE(*c.NextLine());
  EXPECT_EQ(c.Rest(), "c");
  // Each "i\n" line is 2 or 3 bytes and one byte of each goes out, 30 bytes in all. Through every
  // compaction, the pending text must stay the full text minus its first 30 bytes.
  for (int i = 0; i < 30; ++i) {
    c.Queue(std::to_string(i), t0);
    c.Sent(1, t0);  // half of each line goes out
  }
  std::string want;
  for (int i = 0; i < 30; ++i) want += (std::to_string(i) + "\n");
  EXPECT_EQ(c.Pending(), want.substr(30));
}

TEST(PipeConn, OverlongLineFails) {
  PipeConn c(limits(), PipeConn::Clock::now());
  // One byte past kMaxLine, with no line feed, is enough to make NextLine fail.
  c.Feed(std::string(ipc::kMaxLine + 1, 'a'), PipeConn::Clock::now());
  EXPECT_FALSE(c.NextLine().ok());
}

}  // namespace
}  // namespace qmh::agent
