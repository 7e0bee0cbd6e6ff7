/*
 * Exercises Accounts against a ManualClock and a mail sink that records every Mailed message, so
 * tests read codes from mails_ and move time instead of waiting. Each test gets a fresh fixture.
 * Confirmed runs Register and then Verify with the latest mailed code to obtain a session token.
 * The tests walk through refused input, code expiry and attempt limits, the mail rate limit, login
 * lockout, password reset, sessions and LastMail. Each checks the error code string that CodeOf
 * pulls out of a result.
 */
#include "accounts.h"

#include <gtest/gtest.h>

#include <vector>

#include "testutil.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;

constexpr const char* kPw = "dobre-haslo-1";

class AccountsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock_ and mails_ exist before accounts_ takes
  // clock_.Fn() and the lambda that appends every outgoing mail to mails_.
  AccountsTest() : accounts_(AccountsOptions{clock_.Fn(), testing::kCheapCost, [this](const Mailed& m) {
                                               mails_.push_back(m);
                                             }}) {}

  // Registers and confirms `email`; the session token.
  std::string Confirmed(const std::string& email) {
    EXPECT_TRUE(accounts_.Register("Ala", "Kot", email, kPw, "pl").ok());
    // Relies on Register having just mailed a verify code, so mails_.back() holds it.
    auto t = accounts_.Verify(email, mails_.back().code, kPw);
    EXPECT_TRUE(t.ok()) << t.error().text();
    // Gives an empty token on failure, and BySession refuses an empty token, so later steps fail
    // instead of crashing.
    return t.ok() ? *t : "";
  }
  // Yields a six-digit code that always differs from `code`: "000000" maps to "000001" and
  // anything else maps to "000000".
  std::string OtherCode(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  ManualClock clock_;
  std::vector<Mailed> mails_;
  Accounts accounts_;
};

TEST_F(AccountsTest, RegisterRefuses) {
  struct Case {
    const char* name;
    std::string email, password;
    const char* code;
  };
  // The cases run in order against one Accounts. The two refusals send no mail. The last case
  // registers the same address in another letter case while it is still unconfirmed, which
  // succeeds and mails again, so exactly two mails exist.
  const Case cases[] = {
      {"bad email", "ala", kPw, "invalid_email"},
      {"short password", "ala@example.com", "123456789", "weak_password"},
      {"good", "ala@example.com", kPw, "ok"},
      {"again unconfirmed", "ALA@example.com", kPw, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(accounts_.Register("A", "K", c.email, c.password, "pl")), c.code) << c.name;
  }
  ASSERT_EQ(mails_.size(), 2u);
  EXPECT_EQ(mails_[1].email, "ALA@example.com");
  EXPECT_EQ(mails_[1].purpose, "verify");
  EXPECT_EQ(mails_[1].code.size(), 6u);
  // The second registration replaced the first code.
  if (mails_[0].code != mails_[1].code) {
    EXPECT_EQ(CodeOf(accounts_.Verify("ala@example.com", mails_[0].code, kPw)), "invalid_code");
  }
  EXPECT_TRUE(accounts_.Verify("ala@example.com", mails_[1].code, kPw).ok());
  // Once confirmed, the address is taken in any letter case, because accounts are keyed by the
  // lowered address.
  EXPECT_EQ(CodeOf(accounts_.Register("A", "K", "Ala@Example.com", kPw, "pl")), "email_taken");
}

TEST_F(AccountsTest, VerifyChecks) {
  ASSERT_TRUE(accounts_.Register("Ala", "Kot", "ala@example.com", kPw, "pl").ok());
  const std::string code = mails_.back().code;
  struct Step {
    const char* name;
    std::string email, code, password;
    const char* want;
  };
  // All steps share one code and run in order. The wrong code and the wrong password do not spend
  // it, since the later "not yet confirmed" step still succeeds with it. A success spends it.
  const Step steps[] = {
      {"unknown address", "ola@example.com", code, kPw, "invalid_code"},
      {"bad address", "ola", code, kPw, "invalid_email"},
      {"wrong code", "ala@example.com", OtherCode(code), kPw, "invalid_code"},
      {"right code, wrong password", "ala@example.com", code, "inne-haslo-1", "invalid_credentials"},
      {"not yet confirmed", "ala@example.com", code, kPw, "ok"},
      {"code used up", "ala@example.com", code, kPw, "invalid_code"},
  };
  for (const auto& s : steps) {
    // Login is tried just before the confirming step, so it shows that an unconfirmed account
    // cannot log in.
    if (std::string(s.name) == "not yet confirmed") {
      EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", kPw)), "not_verified");
    }
    EXPECT_EQ(CodeOf(accounts_.Verify(s.email, s.code, s.password)), s.want) << s.name;
  }
  EXPECT_TRUE(accounts_.Login("ala@example.com", kPw).ok());
}

TEST_F(AccountsTest, CodeExpiresAfterFifteenMinutes) {
  ASSERT_TRUE(accounts_.Register("Ala", "Kot", "ala@example.com", kPw, "pl").ok());
  // Advancing by exactly kCodeLifetime already kills the code, so the lifetime is an exclusive
  // bound.
  clock_.Advance(kCodeLifetime);
  EXPECT_EQ(CodeOf(accounts_.Verify("ala@example.com", mails_.back().code, kPw)), "invalid_code");
}

TEST_F(AccountsTest, CodeVoidAfterFiveWrongTries) {
  ASSERT_TRUE(accounts_.Register("Ala", "Kot", "ala@example.com", kPw, "pl").ok());
  const std::string code = mails_.back().code;
  // After kCodeAttempts wrong tries even the right code is refused. Resend issues a fresh code,
  // which works regardless of the language given.
  for (int i = 0; i < kCodeAttempts; ++i) {
    EXPECT_EQ(CodeOf(accounts_.Verify("ala@example.com", OtherCode(code), kPw)), "invalid_code");
  }
  EXPECT_EQ(CodeOf(accounts_.Verify("ala@example.com", code, kPw)), "invalid_code");
  ASSERT_TRUE(accounts_.Resend("ala@example.com", "en").ok());
  EXPECT_TRUE(accounts_.Verify("ala@example.com", mails_.back().code, kPw).ok());
}

TEST_F(AccountsTest, MailRateLimit) {
  ASSERT_TRUE(accounts_.Register("Ala", "Kot", "ala@example.com", kPw, "pl").ok());
  // Register sent the first mail at the start. This loop sends kMailsPerWindow-1 more, one minute
  // apart, so the window is full and the oldest mail is kMailsPerWindow-1 minutes old.
  for (std::size_t i = 1; i < kMailsPerWindow; ++i) {
    clock_.Advance(1min);
    EXPECT_EQ(CodeOf(accounts_.Resend("ala@example.com", "pl")), "ok") << i;
  }
  // The mixed-case address hits the same limit, so the count is kept per lowered address.
  auto err = accounts_.Resend("Ala@example.com", "pl");
  ASSERT_EQ(CodeOf(err), "rate_limited");
  EXPECT_EQ(AsFailure(err)->status, 429);
  // The first code went out four minutes ago: it leaves the window in eleven.
  EXPECT_EQ(AsFailure(err)->retryAfter, 11min);
  // The refused resend sent nothing.
  EXPECT_EQ(mails_.size(), kMailsPerWindow);
  // Once the oldest mail leaves the window, one slot frees and the next resend goes out.
  clock_.Advance(11min);
  EXPECT_EQ(CodeOf(accounts_.Resend("ala@example.com", "pl")), "ok");
}

TEST_F(AccountsTest, ResendAndResetSayNothingAboutStrangers) {
  Confirmed("ala@example.com");
  const std::size_t before = mails_.size();
  // Unknown and already-confirmed addresses both answer ok without mailing, so the answer never
  // reveals whether an account exists. Only a malformed address is refused.
  EXPECT_EQ(CodeOf(accounts_.Resend("ola@example.com", "pl")), "ok");
  EXPECT_EQ(CodeOf(accounts_.Resend("ala@example.com", "pl")), "ok");  // already confirmed
  EXPECT_EQ(CodeOf(accounts_.ResetRequest("ola@example.com")), "ok");
  EXPECT_EQ(mails_.size(), before);
  EXPECT_EQ(CodeOf(accounts_.Resend("ola", "pl")), "invalid_email");
}

TEST_F(AccountsTest, LoginLockout) {
  Confirmed("ala@example.com");
  // The failures are one minute apart, so all kLoginFailures of them fall inside the counting
  // window.
  for (int i = 0; i < kLoginFailures; ++i) {
    clock_.Advance(1min);
    EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", "zle-haslo-12")), "invalid_credentials") << i;
  }
  // Locked from the tenth failure on, the right password included.
  auto err = accounts_.Login("ala@example.com", kPw);
  ASSERT_EQ(CodeOf(err), "account_locked");
  // The lock answers 423, and retryAfter is the full kLockTime counted from the last failure.
  EXPECT_EQ(AsFailure(err.error())->status, 423);
  EXPECT_EQ(AsFailure(err.error())->retryAfter, kLockTime);
  // The lock holds until exactly kLockTime has passed: one second earlier it still refuses the
  // right password.
  clock_.Advance(kLockTime - 1s);
  EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", kPw)), "account_locked");
  clock_.Advance(1s);
  EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", kPw)), "ok");
}

TEST_F(AccountsTest, FailuresOutsideTheWindowDoNotLock) {
  Confirmed("ala@example.com");
  // Three times the threshold in total still does not lock, so failures are counted within a
  // sliding window, not cumulatively.
  for (int i = 0; i < 3 * kLoginFailures; ++i) {
    clock_.Advance(2min);  // never ten within fifteen minutes
    EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", "zle-haslo-12")), "invalid_credentials") << i;
  }
  EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", kPw)), "ok");
}

TEST_F(AccountsTest, SuccessClearsFailures) {
  Confirmed("ala@example.com");
  // Each round stops one failure short of the lock and then succeeds. Without the reset on
  // success, the second round would reach the threshold.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kLoginFailures - 1; ++i) {
      EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", "zle-haslo-12")), "invalid_credentials");
    }
    EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", kPw)), "ok") << round;
  }
}

TEST_F(AccountsTest, UnknownAddressCannotLogIn) {
  // An unknown address gets the same code as a wrong password.
  EXPECT_EQ(CodeOf(accounts_.Login("nikt@example.com", kPw)), "invalid_credentials");
  EXPECT_EQ(CodeOf(accounts_.Login("nikt", kPw)), "invalid_email");
}

TEST_F(AccountsTest, PasswordReset) {
  const std::string oldSession = Confirmed("ala@example.com");
  ASSERT_TRUE(accounts_.BySession(oldSession).ok());
  ASSERT_TRUE(accounts_.ResetRequest("ala@example.com").ok());
  ASSERT_EQ(mails_.back().purpose, "reset");
  const std::string code = mails_.back().code;
  struct Step {
    const char* name;
    std::string code, password;
    const char* want;
  };
  // The weak password and the wrong code do not spend the reset code, because "right" succeeds
  // after them. Success does spend it.
  const Step steps[] = {
      {"weak", code, "krotkie", "weak_password"},
      {"wrong code", OtherCode(code), "nowe-haslo-12", "invalid_code"},
      {"right", code, "nowe-haslo-12", "ok"},
      {"used up", code, "inne-haslo-12", "invalid_code"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(CodeOf(accounts_.ResetConfirm("ala@example.com", s.code, s.password)), s.want) << s.name;
  }
  // A completed reset ends sessions opened before it.
  EXPECT_EQ(CodeOf(accounts_.BySession(oldSession)), "unauthorized");
  EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", kPw)), "invalid_credentials");
  EXPECT_EQ(CodeOf(accounts_.Login("ala@example.com", "nowe-haslo-12")), "ok");
}

TEST_F(AccountsTest, VerifyCodeCannotReset) {
  ASSERT_TRUE(accounts_.Register("Ala", "Kot", "ala@example.com", kPw, "pl").ok());
  // Codes are bound to their purpose: a verify code cannot confirm a reset.
  EXPECT_EQ(CodeOf(accounts_.ResetConfirm("ala@example.com", mails_.back().code, "nowe-haslo-12")), "invalid_code");
}

TEST_F(AccountsTest, Sessions) {
  const std::string token = Confirmed("ala@example.com");
  auto a = accounts_.BySession(token);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->email, "ala@example.com");
  EXPECT_EQ(a->firstName, "Ala");
  EXPECT_EQ(a->lang, "pl");
  // Empty and altered tokens are refused, and a session dies at exactly kSessionLifetime.
  EXPECT_EQ(CodeOf(accounts_.BySession("")), "unauthorized");
  EXPECT_EQ(CodeOf(accounts_.BySession(token + "x")), "unauthorized");
  clock_.Advance(kSessionLifetime);
  EXPECT_EQ(CodeOf(accounts_.BySession(token)), "unauthorized");
}

TEST_F(AccountsTest, LastMail) {
  // LastMail finds the most recent mail under the lowered address: the reset mail, not the earlier
  // verify mail.
  EXPECT_FALSE(accounts_.LastMail("ala@example.com").has_value());
  Confirmed("ala@example.com");
  ASSERT_TRUE(accounts_.ResetRequest("ala@example.com").ok());
  auto m = accounts_.LastMail("ALA@EXAMPLE.COM");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->purpose, "reset");
  EXPECT_EQ(m->code, mails_.back().code);
}

}  // namespace
}  // namespace qmh::clouddev
