// Account operations up to the point where they would reach the cloud service; the
// flows against a real service are in tests/setup.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/agent.h"
#include "agent/testing.h"
#include "cloud/records.h"

namespace qmh::agent {
namespace {

using testing::MarkProtector;
using testing::TempDir;

// Nothing listens on port 1 of the loopback address: every cloud call fails at once.
constexpr const char* kNoCloud = "http://127.0.0.1:1";

// Each test gets its own temporary directory. Open writes the given state only if no state file
// exists yet, so reopening keeps what the agent saved.
class Account : public ::testing::Test {
 protected:
  void Open(const State& s = State{}) {
    if (!std::filesystem::exists(dir_.file("state.json"))) {
      ASSERT_FALSE(save(s, dir_.path()));
    }
    Options o;
    o.ServerURL = kNoCloud;
    o.DataDir = dir_.path();
    o.Protector = std::make_shared<MarkProtector>();
    o.Lang = "pl";
    auto a = Agent::New(std::move(o));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(a).value();
  }
  // Reads the state file back, so tests check what reached disk rather than the agent's memory.
  State Saved() { return std::move(loadState(dir_.path())).value(); }

  TempDir dir_;
  std::unique_ptr<Agent> agent_;
};

// The pipe's view of an error: code, then message.
std::string Pipe(const core::Error& err) {
  // Success is spelled "ok"; a message, when there is one, follows the code after a colon.
  if (!err) return "ok";
  ipc::Error e = toIPCError(err);
  return e.code + (e.message.empty() ? "" : ": " + e.message);
}

TEST_F(Account, PasswordChecksAnswerBeforeTheCloud) {
  Open();
  const auto ctx = core::Context::Background();
  struct Case {
    const char* name;
    std::function<core::Error(Agent&)> op;
    std::string want;  // "network" when the check passed and the (absent) cloud was asked
  };
  // The mismatch cases use one-character passwords, which would also fail the length check, so
  // they show that the mismatch is checked first. Ten two-byte characters pass the check and reach
  // the absent cloud.
  const Case cases[] = {
      {"register: mismatch before length",
       [&](Agent& a) { return a.Register(ctx, "Anna", "Nowak", "a@b.pl", "x", "y"); }, "password_mismatch"},
      {"register: short", [&](Agent& a) { return a.Register(ctx, "Anna", "Nowak", "a@b.pl", "kot", "kot"); },
       "weak_password"},
      {"register: ten two-byte characters pass",
       [&](Agent& a) { return a.Register(ctx, "Anna", "Nowak", "a@b.pl", "ąęółżźćńśĄ", "ąęółżźćńśĄ"); }, "network"},
      {"reset: mismatch before length",
       [&](Agent& a) { return a.ResetPasswordConfirm(ctx, "a@b.pl", "123456", "x", "y"); }, "password_mismatch"},
      {"reset: short", [&](Agent& a) { return a.ResetPasswordConfirm(ctx, "a@b.pl", "123456", "kot", "kot"); },
       "weak_password"},
      {"reset: long enough",
       [&](Agent& a) { return a.ResetPasswordConfirm(ctx, "a@b.pl", "123456", "0123456789", "0123456789"); },
       "network"},
  };
  for (const auto& c : cases) {
    const std::string got = Pipe(c.op(*agent_));
    // Only the prefix is compared because network errors append the connection's reason.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    // A failed Register must store no pending e-mail, so every case leaves the phase at welcome.
    EXPECT_EQ(agent_->GetStatus().phase, "welcome") << c.name;
  }
  EXPECT_EQ(Saved().pending_email, "");
}

TEST_F(Account, CloudDownIsNetworkWithTheReason) {
  Open();
  const auto ctx = core::Context::Background();
  // Login and the reset request make no local checks. Their transport failure is not a
  // cloud::APIError, so toIPCError maps it to network and keeps its text.
  for (auto err : {agent_->Login(ctx, "a@b.pl", "0123456789"), agent_->ResetPasswordRequest(ctx, "a@b.pl")}) {
    ipc::Error e = toIPCError(err);
    EXPECT_EQ(e.code, "network");
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(cloud::AsAPIError(err), nullptr);
  }
  EXPECT_EQ(agent_->GetStatus().phase, "welcome");
}

TEST_F(Account, WithoutAPendingRegistration) {
  State s;
  s.pending_email = "anna@example.com";
  Open(s);
  EXPECT_EQ(agent_->GetStatus().phase, "verify");
  // Subscribing before cancelling lets the state event from CancelRegistration be seen in the
  // queue.
  auto [q, end] = agent_->Subscribe();
  ASSERT_FALSE(agent_->CancelRegistration());
  EXPECT_EQ(agent_->GetStatus().phase, "welcome");
  EXPECT_EQ(Saved().pending_email, "");
  EXPECT_EQ(q->TryPop()->type, kEvState);
  end();

  const auto ctx = core::Context::Background();
  // With the pending e-mail gone, Verify and Resend refuse before any cloud call.
  EXPECT_EQ(Pipe(agent_->Verify(ctx, "123456", "0123456789")), "not_logged_in");
  EXPECT_EQ(Pipe(agent_->Resend(ctx)), "not_logged_in");
}

TEST_F(Account, LanguageIsStoredAsGiven) {
  Open();
  // Any code, even an unknown or empty one, is kept verbatim both in memory and on disk.
  for (const char* lang : {"de", "xx-nowy", ""}) {
    ASSERT_FALSE(agent_->SetLanguage(lang));
    EXPECT_EQ(agent_->GetStatus().lang, lang);
    EXPECT_EQ(Saved().lang, lang);
  }
}

}  // namespace
}  // namespace qmh::agent
