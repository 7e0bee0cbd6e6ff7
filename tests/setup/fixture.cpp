/*
 * Implements the setup fixture. SetUp starts a cloud service with CloudOptions, builds a client
 * and a test API against its base URL, then opens an agent on a data folder in the temp dir. Open
 * first closes any earlier agent and builds a new one on the same data folder, so a test can
 * restart the agent and find only what reached disk. Call hands one method straight to the agent's
 * dispatch with a 60-second deadline and flattens the outcome to the strings the tests compare.
 * Saved and SaveState read and write the state file directly, bypassing the agent.
 */
#include "fixture.h"

#include <fmt/format.h>

#include <filesystem>

namespace qmh::setup {

void SetupTest::SetUp() {
  auto svc = e2e::CloudService::Start(CloudOptions());
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  svc_ = std::move(svc).value();
  cloud_ = cloud::Client::New(svc_->Base());
  test_ = std::make_unique<e2e::TestAPI>(cloud_);
  data_ = dir_.file("data");
  Open();
}

void SetupTest::TearDown() {
  Close();
  // Stop is skipped once StopCloud has already stopped the service; a nonzero exit prints the
  // service log.
  if (svc_ && !cloudStopped_) {
    EXPECT_EQ(svc_->Stop(), 0) << svc_->Log();
  }
}

void SetupTest::Open() {
  Close();
  agent::Options o;
  o.ServerURL = svc_->Base();
  o.DataDir = data_;
  o.Protector = std::make_shared<agent::testing::MarkProtector>();
  o.Lang = "pl";
  // Subclasses change the options here, after the defaults are set and before the agent is built
  // from them.
  AgentOptions(o);
  auto a = agent::Agent::New(std::move(o));
  ASSERT_TRUE(a.ok()) << a.error().text();
  agent_ = std::move(a).value();
}

void SetupTest::Close() {
  if (agent_) {
    EXPECT_FALSE(agent_->Close());
  }
  agent_.reset();
}

void SetupTest::StopCloud() {
  EXPECT_EQ(svc_->Stop(), 0);
  cloudStopped_ = true;
}

std::string SetupTest::Call(const std::string& method, const core::Json& params, core::Json* result,
                            const std::string& sid) {
  core::RawJSON raw;
  // Null params leave the raw text empty rather than sending the JSON text null.
  if (!params.is_null()) raw.text = core::DumpJson(params);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  auto out = agent_->dispatch(ctx, 1, method, raw, sid);
  cancel();
  if (!out.ok()) {
    ipc::Error e = agent::toIPCError(out.error());
    // For example, code invalid_keys with message klucze odrzucone gives invalid_keys: klucze
    // odrzucone, and a code with an empty message gives the code alone.
    return e.message.empty() ? e.code : e.code + ": " + e.message;
  }
  if (result != nullptr) *result = core::Json::parse(out->text);
  return "ok";
}

core::Json SetupTest::Status() {
  core::Json st;
  EXPECT_EQ(Call("status", nullptr, &st), "ok");
  return st;
}

agent::State SetupTest::Saved() {
  auto s = agent::loadState(data_);
  EXPECT_TRUE(s.ok()) << s.error().text();
  // A failed load is already reported by the EXPECT; an empty State is returned so the test can go
  // on.
  return s.ok() ? std::move(s).value() : agent::State{};
}

void SetupTest::SaveState(const agent::State& s) { ASSERT_FALSE(agent::save(s, data_)); }

std::string SetupTest::NewEmail() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}.{}@example.com", info->name(), ++emails_);
}

std::string SetupTest::MailCode(const std::string& email, const std::string& purpose) {
  auto mail = test_->LastMail(email);
  // A last mail sent for a different purpose counts as no code.
  if (!mail.ok() || mail->purpose != purpose) return "";
  return mail->code;
}

void SetupTest::NewAccount(const std::string& email, const std::string& password, const std::string& first,
                           const std::string& last) {
  const auto bg = core::Context::Background();
  ASSERT_FALSE(cloud_.Register(bg, first, last, email, password, "pl"));
  auto session = cloud_.Verify(bg, email, MailCode(email), password);
  ASSERT_TRUE(session.ok()) << session.error().text();
}

void SetupTest::SetUpComputer(const std::string& email, const std::string& password, const std::string& pcName) {
  NewAccount(email, password);
  ASSERT_EQ(Call("login", {{"email", email}, {"password", password}}), "ok");
  ASSERT_EQ(Call("setup_computer", {{"name", pcName}, {"password", password}}), "ok");
  ASSERT_EQ(Phase(), "folders");
}

int SetupTest::LogCount(const std::string& needle) const {
  const std::string log = svc_->Log();
  int n = 0;
  // The search resumes one byte after each hit, so overlapping matches are counted too.
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qmh::setup
