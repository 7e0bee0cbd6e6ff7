// A service that keeps the WebSocket open but answers nothing, not even pongs: the
// agent's keep-alive ends that connection in bounded time, on the system's clocks, and
// the agent connects again.
#include <cstdio>

#include "../pairing/fixture.h"

namespace qmh::outages {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr auto kPingEvery = 200ms;

class KeepAliveTest : public pairing::LoopTest {
 protected:
  void SetUp() override {
    fakeClock_ = false;
    LoopTest::SetUp();
  }
  void AgentOptions(agent::Options& o) override {
    LoopTest::AgentOptions(o);
    o.PingEvery = kPingEvery;
  }
};

TEST_F(KeepAliveTest, ASilentServiceIsLeftWithinThreePingIntervalsAndTheAgentReconnects) {
  StartAndSetUp();
  ASSERT_TRUE(AwaitOnline(true));
  ASSERT_TRUE(AwaitTrue([&] { return LogCount("GET /v1/links") > 0; }));
  const std::string wsOpen = Saved().device_id.String() + " open";
  const double every = Seconds(kPingEvery).count();
  // The first reconnection may take a wake left by setup; the second waits the back-off.
  for (int round = 1; round <= 2; ++round) {
    const int opened = LogCount(wsOpen);
    ASSERT_FALSE(test_->SilenceWS(Saved().device_id));
    const auto silenced = std::chrono::steady_clock::now();
    ASSERT_TRUE(AwaitOnline(false, 5s)) << "round " << round;
    const Seconds ended = std::chrono::steady_clock::now() - silenced;
    // Stale after 2.5 intervals without a message, seen at the next tick; the last pong
    // came at most one interval before the silence.
    EXPECT_GE(ended.count(), 2 * every - 0.05) << "round " << round;
    EXPECT_LE(ended.count(), 3 * every + 0.5) << "round " << round;
    ASSERT_TRUE(AwaitOnline(true, 5s)) << "round " << round;
    const Seconds back = std::chrono::steady_clock::now() - silenced;
    // The default minimum back-off of 1 s with its jitter, and the dial.
    EXPECT_LE((back - ended).count(), 1.25 + 0.75) << "round " << round;
    ASSERT_TRUE(AwaitTrue([&] { return LogCount(wsOpen) > opened; })) << "a new WebSocket, round " << round;
    std::printf("silent service, round %d: connection ended %.3f s after the silence began, online again %.3f s later\n",
                round, ended.count(), (back - ended).count());
  }
}

}  // namespace
}  // namespace qmh::outages
