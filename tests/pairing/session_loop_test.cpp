// The agent's cloud session loop against the real service, on a clock the test moves:
// back-off and jitter, fresh tokens after a refusal, keep-alive and stale connections,
// network changes, and being woken by computer setup.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"

namespace qmh::pairing {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

class SessionLoopTest : public LoopTest {
 protected:
  // Online, and the service's "hello" read: the agent asks for the link list after it,
  // so the link list's request in the service's log shows it. Time may move from here.
  void AwaitHello() {
    ASSERT_TRUE(AwaitOnline(true));
    ASSERT_TRUE(AwaitTrue([&] { return LogCount("GET /v1/links") > 0; }));
  }
  // Ends the keep-alive's waits one after another until the connection ends; how much
  // time had passed on the clock by then.
  Seconds RunUntilDropped() {
    const auto start = clock_->Mono();
    for (int ticks = 0; ticks < 20; ++ticks) {
      auto w = clock_->AwaitWait(std::vector<std::string>{"ping", "wait"}, after_);
      EXPECT_TRUE(w.has_value());
      if (!w) break;
      after_ = w->index + 1;
      if (w->what == "wait") return clock_->Mono() - start;  // the connection ended
      clock_->Advance(w->length);
    }
    ADD_FAILURE() << "the connection never ended";
    return {};
  }
};

TEST_F(SessionLoopTest, RefusedTokenRequestsBackOffWithJitter) {
  ASSERT_FALSE(test_->Fail({.path = "/v1/auth/challenge", .count = 5, .status = 503}));
  // One draw of the jitter per wait: the lowest, the highest and points between.
  const double draws[] = {0.0, 0.999999, 0.5, 0.25, 0.75};
  const double expected[] = {1, 2, 4, 8, 16};
  random_ = draws[0];
  StartAndSetUp();
  std::size_t after = after_;
  for (int i = 0; i < 5; ++i) {
    auto w = clock_->AwaitWait("wait", after);
    ASSERT_TRUE(w.has_value()) << "attempt " << i + 1;
    after = w->index + 1;
    const double got = Seconds(w->length).count();
    EXPECT_NEAR(got, expected[i] * (0.75 + 0.5 * draws[i]), 1e-6) << "wait " << i + 1;
    EXPECT_GE(got, expected[i] * 0.75);
    EXPECT_LE(got, expected[i] * 1.25);
    random_ = draws[(i + 1) % 5];
    clock_->Advance(w->length);
  }
  EXPECT_TRUE(AwaitOnline(true)) << "the sixth attempt connects";
}

TEST_F(SessionLoopTest, ARefusedDialFetchesAFreshToken) {
  ASSERT_FALSE(test_->Fail({.path = "/v1/ws", .count = 1, .status = 401, .error = "unauthorized"}));
  const int before = LogCount("POST /v1/auth/token 200");
  StartAndSetUp();
  (void)EndNextWait(after_);
  ASSERT_TRUE(AwaitOnline(true));
  EXPECT_EQ(LogCount("POST /v1/auth/token 200") - before, 2) << "one token per attempt";
}

TEST_F(SessionLoopTest, AnotherRefusalKeepsTheCachedToken) {
  ASSERT_FALSE(test_->Fail({.path = "/v1/ws", .count = 1, .status = 503}));
  const int before = LogCount("POST /v1/auth/token 200");
  StartAndSetUp();
  (void)EndNextWait(after_);
  ASSERT_TRUE(AwaitOnline(true));
  EXPECT_EQ(LogCount("POST /v1/auth/token 200") - before, 1);
}

TEST_F(SessionLoopTest, RetryAfterIsALowerBoundBeforeJitter) {
  ASSERT_FALSE(test_->Fail({.path = "/v1/auth/challenge", .count = 2, .status = 503}));
  StartAndSetUp();
  (void)EndNextWait(after_);  // about 1 s
  auto second = clock_->AwaitWait("wait", after_);
  ASSERT_TRUE(second.has_value());
  after_ = second->index + 1;
  // The back-off is 4 s now; the next refusal asks for 120 s.
  ASSERT_FALSE(test_->Fail({.path = "/v1/auth/challenge", .count = 1, .status = 503, .retryAfter = 120}));
  for (double draw : {0.0, 0.999999}) {
    random_ = draw;
    clock_->Advance(second->length);
    auto w = clock_->AwaitWait("wait", after_);
    ASSERT_TRUE(w.has_value());
    after_ = w->index + 1;
    const double got = Seconds(w->length).count();
    EXPECT_GE(got, 90.0);
    EXPECT_LE(got, 150.0);
    EXPECT_NEAR(got, 120 * (0.75 + 0.5 * draw), 1e-6);
    second = w;
    // Once more, so both ends of the jitter are seen.
    ASSERT_FALSE(test_->Fail({.path = "/v1/auth/challenge", .count = 1, .status = 503, .retryAfter = 120}));
  }
}

TEST_F(SessionLoopTest, ASilentConnectionEndsAtTheFirstTickPastSeventyFiveSeconds) {
  StartAndSetUp();
  AwaitHello();
  ASSERT_FALSE(test_->SilenceWS(Saved().device_id));
  const Seconds silent = RunUntilDropped();
  EXPECT_GT(silent.count(), 75.0);
  EXPECT_LE(silent.count(), 105.0);
  EXPECT_FALSE(agent_->GetStatus().online);
  // An established connection was lost: the next attempt comes after about BackoffMin.
  auto w = clock_->AwaitWait("wait", after_ - 1);
  ASSERT_TRUE(w.has_value());
  EXPECT_NEAR(Seconds(w->length).count(), 1.0, 0.25);
  clock_->Advance(w->length);
  EXPECT_TRUE(AwaitOnline(true));
}

TEST_F(SessionLoopTest, ANetworkChangeWithFiveSilentSecondsEndsTheConnection) {
  StartAndSetUp();
  AwaitHello();
  ASSERT_TRUE(clock_->AwaitWait("ping", after_).has_value());
  ASSERT_FALSE(test_->SilenceWS(Saved().device_id));
  net_->Fire();
  auto check = clock_->AwaitWait("net-check", after_);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->length, 5s);
  after_ = check->index + 1;
  clock_->Advance(check->length + 1ms);
  EXPECT_TRUE(AwaitOnline(false));
}

TEST_F(SessionLoopTest, SetupWakesTheLoopFromItsHourLongWait) {
  StartAndSetUp();  // checks the hour-long wait
  EXPECT_TRUE(AwaitOnline(true)) << "connected without the hour passing";
  EXPECT_EQ(clock_->Mono(), clock_->Log().front().until - 1h);
}

TEST_F(SessionLoopTest, ANetworkChangeWakesAWaitingLoop) {
  ASSERT_FALSE(test_->Fail({.path = "/v1/auth/challenge", .count = 1, .status = 503, .retryAfter = 600}));
  StartAndSetUp();
  auto w = clock_->AwaitWait("wait", after_);
  ASSERT_TRUE(w.has_value());
  EXPECT_GE(w->length, 450s);
  net_->Fire();
  EXPECT_TRUE(AwaitOnline(true));
}

// The service restarted under a connected agent, on the system's clocks: the agent is
// back as soon as the service is.
class ServiceRestartTest : public LoopTest {
 protected:
  void SetUp() override {
    fakeClock_ = false;
    LoopTest::SetUp();
  }
  std::vector<std::string> CloudOptions() const override {
    return {"-test-api", "-state", dir_.file("cloud-state.json")};
  }
};

TEST_F(ServiceRestartTest, TheAgentIsBackWithinAboutTwoSecondsOfTheService) {
  random_ = 0.5;  // waits of exactly 1 s, 1 s, 2 s …
  StartAndSetUp();
  ASSERT_TRUE(AwaitOnline(true));
  const int port = svc_->port();
  ASSERT_EQ(svc_->Stop(), 0);
  ASSERT_TRUE(AwaitOnline(false));
  auto again = e2e::CloudService::StartOnPort(port, CloudOptions());
  ASSERT_TRUE(again.ok()) << again.error().text();
  const auto back = std::chrono::steady_clock::now();
  svc_ = std::move(again).value();
  ASSERT_TRUE(AwaitOnline(true, 10s));
  const Seconds took = std::chrono::steady_clock::now() - back;
  EXPECT_LT(took.count(), 2.5) << "online " << took.count() << " s after the service came back";
}

}  // namespace
}  // namespace qmh::pairing
