// The account roads as the agent's cloud client uses them against qmh-cloud, with the
// service's refusals passed through as they came.
#include <regex>

#include "cloud/records.h"
#include "fixture.h"

namespace qmh::e2e {
namespace {

using AccountRoads = CloudTest;

// The account password, and the one the reset sets in its place.
const std::string kPassword = "korale-Wisla-2024";
const std::string kNewPassword = "nowe-Haslo-Sosna-7";

// One address through the account's whole life: register mails a six-digit verify code, login is
// refused until verified, a resend replaces the code, verify needs code and password and works
// once, then a reset code changes the password.
TEST_F(AccountRoads, RegisterVerifyLoginResendResetAccount) {
  const std::string email = NewEmail();
  ASSERT_OK(pc_.Register(Bg(), "Anna", "Nowak", email, kPassword, "pl"));

  auto first = api_->LastMail(email);
  ASSERT_OK(first);
  EXPECT_EQ(first->purpose, "verify");
  EXPECT_TRUE(std::regex_match(first->code, std::regex("[0-9]{6}"))) << first->code;
  // The service also logs each mailed code; WaitForLog waits for that line.
  EXPECT_TRUE(svc_->WaitForLog("mail " + email + " code " + first->code)) << svc_->Log();

  EXPECT_EQ(Describe(pc_.Login(Bg(), email, kPassword)), "403 not_verified");

  // A resent code replaces the first one.
  ASSERT_OK(pc_.Resend(Bg(), email, "en"));
  auto second = api_->LastMail(email);
  ASSERT_OK(second);
  EXPECT_EQ(second->purpose, "verify");
  // The old code can only be shown invalid when the resend drew a different one.
  if (second->code != first->code) {
    EXPECT_EQ(Describe(pc_.Verify(Bg(), email, first->code, kPassword)), "400 invalid_code");
  }
  // A code certain to differ from the real one: 000000, or 000001 when 000000 is the real code.
  const std::string wrong = second->code == "000000" ? "000001" : "000000";
  EXPECT_EQ(Describe(pc_.Verify(Bg(), email, wrong, kPassword)), "400 invalid_code");
  EXPECT_EQ(Describe(pc_.Verify(Bg(), email, second->code, "not-the-password")), "401 invalid_credentials");

  auto session = pc_.Verify(Bg(), email, second->code, kPassword);
  ASSERT_OK(session);
  EXPECT_FALSE(session->empty());
  // A code works once.
  EXPECT_EQ(Describe(pc_.Verify(Bg(), email, second->code, kPassword)), "400 invalid_code");

  auto acct = pc_.Account(Bg(), *session);
  ASSERT_OK(acct);
  EXPECT_FALSE(acct->id.IsNil());
  EXPECT_EQ(acct->email, email);
  EXPECT_EQ(acct->firstName, "Anna");
  EXPECT_EQ(acct->lastName, "Nowak");
  EXPECT_EQ(acct->lang, "en");  // resend stores the language

  auto login = pc_.Login(Bg(), email, kPassword);
  ASSERT_OK(login);
  auto again = pc_.Account(Bg(), *login);
  ASSERT_OK(again);
  EXPECT_EQ(again->id, acct->id);

  EXPECT_EQ(Describe(pc_.Register(Bg(), "Ewa", "Kowalska", email, kPassword, "pl")), "409 email_taken");
  // Nothing is mailed to a confirmed address, and nobody learns that.
  ASSERT_OK(pc_.Resend(Bg(), email, "pl"));
  // The latest mail still carries the earlier verify code, so nothing was sent, even though Resend
  // returned success.
  EXPECT_EQ(api_->LastMail(email)->code, second->code);

  ASSERT_OK(pc_.ResetRequest(Bg(), email));
  auto reset = api_->LastMail(email);
  ASSERT_OK(reset);
  EXPECT_EQ(reset->purpose, "reset");
  const std::string wrongReset = reset->code == "000000" ? "000001" : "000000";
  EXPECT_EQ(Describe(pc_.ResetConfirm(Bg(), email, wrongReset, kNewPassword)), "400 invalid_code");
  ASSERT_OK(pc_.ResetConfirm(Bg(), email, reset->code, kNewPassword));
  // A reset code, like a verify code, is used up by its one success.
  EXPECT_EQ(Describe(pc_.ResetConfirm(Bg(), email, reset->code, kNewPassword)), "400 invalid_code");

  EXPECT_EQ(Describe(pc_.Login(Bg(), email, kPassword)), "401 invalid_credentials");
  EXPECT_OK(pc_.Login(Bg(), email, kNewPassword));
  // A new password ends the sessions made with the old one.
  EXPECT_EQ(cloud::AsAPIError(pc_.Account(Bg(), *login).error())->status, 401);
}

// Each road refuses a malformed address with 400 invalid_email; an unknown address at login gets
// the same 401 as a wrong password, and the account road needs a known session.
TEST_F(AccountRoads, BadAddressesAndTokensAreRefused) {
  auto session = NewAccount(NewEmail(), kPassword);
  ASSERT_OK(session);
  struct Case {
    const char* name;
    std::function<core::Error()> call;
    const char* want;
  };
  // Turns a Result into its error, or an empty Error on success, so every case yields a
  // core::Error for Describe.
  auto err = [](const auto& r) { return r.ok() ? core::Error() : r.error(); };
  const std::string bad = "anna at example";
  const Case cases[] = {
      {"register", [&] { return pc_.Register(Bg(), "A", "B", bad, kPassword, "pl"); }, "400 invalid_email"},
      {"verify", [&] { return err(pc_.Verify(Bg(), bad, "123456", kPassword)); }, "400 invalid_email"},
      {"resend", [&] { return pc_.Resend(Bg(), bad, "pl"); }, "400 invalid_email"},
      {"login", [&] { return err(pc_.Login(Bg(), bad, kPassword)); }, "400 invalid_email"},
      {"reset request", [&] { return pc_.ResetRequest(Bg(), bad); }, "400 invalid_email"},
      {"reset confirm", [&] { return pc_.ResetConfirm(Bg(), bad, "123456", kNewPassword); }, "400 invalid_email"},
      {"login, unknown address", [&] { return err(pc_.Login(Bg(), "nobody@example.com", kPassword)); },
       "401 invalid_credentials"},
      {"account, no session", [&] { return err(pc_.Account(Bg(), "")); }, "401 unauthorized"},
      {"account, made-up session", [&] { return err(pc_.Account(Bg(), "x" + *session)); }, "401 unauthorized"},
  };
  for (const Case& cs : cases) EXPECT_EQ(Describe(cs.call()), cs.want) << cs.name;
}

// Bodies the service cannot use are refused before anything happens, as are unknown
// roads and methods.
TEST_F(AccountRoads, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    core::Json body;  // null: no body
    const char* want;
  };
  const Case cases[] = {
      {"body is a list", "POST", "/v1/account/login", core::Json::array({"a@example.com"}), "400 bad_request"},
      {"member missing", "POST", "/v1/account/login", {{"email", "a@example.com"}}, "400 bad_request"},
      {"number instead of text", "POST", "/v1/account/login", {{"email", "a@example.com"}, {"password", 12345}},
       "400 bad_request"},
      {"no body", "POST", "/v1/account/register", nullptr, "400 bad_request"},
      {"body over 64 KiB", "POST", "/v1/account/login",
       {{"email", "a@example.com"}, {"password", std::string(70000, 'p')}}, "413 payload_too_large"},
      {"unknown road", "GET", "/v1/nothing-here", nullptr, "404 not_found"},
      {"wrong method", "DELETE", "/v1/account/login", nullptr, "405 method_not_allowed"},
      {"device id that is not a UUID", "POST", "/v1/auth/challenge", {{"device_id", "not-a-uuid"}},
       "400 bad_request"},
  };
  for (const Case& cs : cases) {
    // Do sends the raw request as given; a null Json body is sent as no body at all.
    EXPECT_EQ(Describe(pc_.Do(Bg(), cs.method, cs.path, "", cs.body.is_null() ? nullptr : &cs.body, nullptr)),
              cs.want)
        << cs.name;
  }
}

// Ten wrong passwords lock the account, the right one included, and the refusal says
// how long to wait.
TEST_F(AccountRoads, TenFailedLoginsLockTheAccount) {
  const std::string email = NewEmail();
  ASSERT_OK(NewAccount(email, kPassword));
  // All ten attempts are still plain 401s; the lock shows only from the eleventh on.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Describe(pc_.Login(Bg(), email, "wrong-password-" + std::to_string(i))), "401 invalid_credentials")
        << "attempt " << i + 1;
  }
  // After the lock both the right and a wrong password get 423, with a Retry-After above zero and
  // at most 15 minutes.
  for (const std::string& pw : {kPassword, std::string("wrong-password-x")}) {
    auto locked = pc_.Login(Bg(), email, pw);
    ASSERT_EQ(Describe(locked), "423 account_locked") << pw;
    const auto retry = cloud::AsAPIError(locked.error())->retryAfter;
    EXPECT_GT(retry.count(), 0);
    EXPECT_LE(retry.count(), 15 * 60);
  }
  // Another account is not touched.
  const std::string other = NewEmail();
  ASSERT_OK(NewAccount(other, kPassword));
  EXPECT_OK(pc_.Login(Bg(), other, kPassword));
}

TEST_F(AccountRoads, TooManyMailedCodesAreRateLimited) {
  const std::string email = NewEmail();
  ASSERT_OK(pc_.Register(Bg(), "Anna", "Nowak", email, kPassword, "pl"));
  // Registration mailed the first code; four more are allowed within 15 minutes.
  for (int i = 0; i < 4; ++i) ASSERT_OK(pc_.Resend(Bg(), email, "pl")) << "resend " << i + 1;
  // The sixth mailed code within the window is refused, again with a Retry-After of at most 15
  // minutes.
  const core::Error err = pc_.Resend(Bg(), email, "pl");
  ASSERT_EQ(Describe(err), "429 rate_limited");
  const auto retry = cloud::AsAPIError(err)->retryAfter;
  EXPECT_GT(retry.count(), 0);
  EXPECT_LE(retry.count(), 15 * 60);
}

// Failures a test injects reach the caller as the service sent them: status, code,
// message and Retry-After, for as many requests as asked, then the road works again.
TEST_F(AccountRoads, InjectedFailuresPassThrough) {
  const std::string email = NewEmail();
  auto session = NewAccount(email, kPassword);
  ASSERT_OK(session);
  struct Case {
    TestAPI::Failure f;
    std::function<core::Error()> call;
  };
  auto err = [](const auto& r) { return r.ok() ? core::Error() : r.error(); };
  // Each Failure gives path, count, status and Retry-After seconds first; the third row leaves
  // code and message empty, so the defaults "injected" and "injected failure" are expected back.
  const Case cases[] = {
      {{"/v1/account/login", 2, 429, 120, "", "rate_limited", "Za dużo prób"},
       [&] { return err(pc_.Login(Bg(), email, kPassword)); }},
      {{"/v1/account", 1, 503, 30, "GET", "maintenance", "later"}, [&] { return err(pc_.Account(Bg(), *session)); }},
      {{"/v1/account/resend", 3, 500, 0, "", "", ""}, [&] { return pc_.Resend(Bg(), email, "pl"); }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.f.path);
    ASSERT_OK(api_->Fail(cs.f));
    // Exactly count requests fail as injected; the call after the loop must succeed again.
    for (int i = 0; i < cs.f.count; ++i) {
      core::Error e = cs.call();
      const cloud::APIError* a = cloud::AsAPIError(e);
      // Stops the row when the error did not come from the service as an APIError.
      ASSERT_NE(a, nullptr) << e.text();
      EXPECT_EQ(a->status, cs.f.status);
      EXPECT_EQ(a->code, cs.f.error.empty() ? "injected" : cs.f.error);
      EXPECT_EQ(a->message, cs.f.message.empty() ? "injected failure" : cs.f.message);
      EXPECT_EQ(a->retryAfter, std::chrono::seconds(cs.f.retryAfter));
    }
    EXPECT_OK(cs.call());
  }
}

}  // namespace
}  // namespace qmh::e2e
