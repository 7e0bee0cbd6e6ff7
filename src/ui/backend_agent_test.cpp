// The backend against a real agent serving its socket in this process.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/agent.h"
#include "agent/testing.h"
#include "ui/backend.h"
#include "ui/backend_testing.h"

namespace qmh::ui {
namespace {

using core::Json;
using namespace std::chrono_literals;

using testing::Page;

// Fixture that saves an agent state into a temporary data directory, builds a real agent over it
// and serves the agent's socket on its own thread until StopAgent cancels that thread's context.
class RealAgent : public ::testing::Test {
 protected:
  // The state is saved before Agent::New so the agent starts from `s`; ServePipe's result is
  // dropped because the test only watches what the page sees.
  void Start(const agent::State& s = {}) {
    ASSERT_FALSE(agent::save(s, dir_.path()));
    agent::Options o;
    o.DataDir = dir_.path();
    o.Protector = std::make_shared<agent::testing::MarkProtector>();
    o.Lang = "en";
    agent_ = std::move(agent::Agent::New(o)).value();
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    stopAgent_ = cancel;
    sock_ = dir_.file("run/agent.sock");
    server_ = std::thread([this, ctx = ctx] { (void)agent_->ServePipe(ctx, sock_); });
  }
  // The joinable check makes a second call a no-op, so TearDown is safe after a test has already
  // stopped the agent itself.
  void StopAgent() {
    if (!server_.joinable()) return;
    stopAgent_();
    server_.join();
  }
  void TearDown() override { StopAgent(); }

  // serviceUid is this process's own uid, since the agent runs inside the test process.
  Backend::Options Opts(Page& page) {
    Backend::Options o;
    o.pipe = sock_;
    o.serviceUid = ::geteuid();
    o.emit = page.emitter();
    return o;
  }

  agent::testing::TempDir dir_;
  std::unique_ptr<agent::Agent> agent_;
  std::function<void()> stopAgent_;
  std::string sock_;
  std::thread server_;
};

TEST_F(RealAgent, ConnectsCallsAndNoticesTheAgentStopping) {
  Start();
  Page page;
  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  Backend b(Opts(page));
  std::thread run([&, stop = stop] { b.Run(stop); });
  // The socket may not be there yet: the first dials then fail.
  bool up = false;
  // Each WaitFor(n) waits for the n-th event; early events may be link-down notices from dials
  // made before the socket existed, so the loop scans until "qmh:state null" marks a live session.
  for (std::size_t n = 1; page.WaitFor(n); ++n) {
    if (page.events().back() == "qmh:state null") {
      up = true;
      break;
    }
  }
  ASSERT_TRUE(up);
  auto status = b.Invoke("Status", nullptr);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ((*status)["phase"], "welcome");
  auto resend = b.Invoke("Resend", nullptr);
  ASSERT_FALSE(resend.ok());
  EXPECT_EQ(resend.error().text(), "not_logged_in");

  std::size_t seen = page.events().size();
  StopAgent();
  // Stopping the agent must yield two link-down events: the lost session, then the first failed
  // redial.
  ASSERT_TRUE(page.WaitFor(seen + 2));
  auto ev = page.events();
  EXPECT_EQ(ev[seen], R"(qmh:link {"connected":false})");
  EXPECT_EQ(ev[seen + 1], R"(qmh:link {"connected":false})");
  // With the agent gone, page calls fail with the network code rather than an agent code.
  auto after = b.Invoke("Status", nullptr);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "network");
  cancel();
  run.join();
}

}  // namespace
}  // namespace qmh::ui
