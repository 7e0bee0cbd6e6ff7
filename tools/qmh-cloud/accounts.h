// Accounts: registration with a mailed code, login with lock-out, password reset and
// sessions. Codes are six digits valid 15 minutes and are "mailed" through a callback
// (the program logs them). Thread-safe; password hashing runs outside the lock.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "core/error.h"
#include "core/uuid.h"
#include "password.h"
#include "ratelimit.h"

namespace qmh::clouddev {

inline constexpr std::chrono::minutes kCodeLifetime{15};
inline constexpr int kCodeAttempts = 5;            // wrong tries before a code is void
inline constexpr std::size_t kMailsPerWindow = 5;  // codes mailed to one address
inline constexpr std::chrono::minutes kMailWindow{15};
inline constexpr int kLoginFailures = 10;          // failed logins that lock an account
inline constexpr std::chrono::minutes kLoginWindow{15};
inline constexpr std::chrono::minutes kLockTime{15};
inline constexpr std::chrono::hours kSessionLifetime{24 * 30};

struct AccountInfo {
  core::UUID id;
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string lang;
};

// One code as it was mailed, for the test-control road.
struct Mailed {
  std::string email;
  std::string code;
  std::string purpose;  // "verify" or "reset"
  SysTime sentAt;
};

// What a restart keeps of an account: no codes, mail limits or lock-outs.
struct SavedAccount {
  AccountInfo info;
  std::string hash;  // Argon2id, PHC form
  bool verified = false;
};

struct SavedSession {
  std::string tokenKey;  // TokenKey of the session token; the token itself is never kept
  core::UUID account;
  SysTime expires;
};

struct AccountsState {
  std::vector<SavedAccount> accounts;
  std::vector<SavedSession> sessions;
};

struct AccountsOptions {
  NowFn now;
  PasswordCost cost;
  // Called with every code sent (outside any lock of the store).
  std::function<void(const Mailed&)> mail;
};

class Accounts {
 public:
  explicit Accounts(AccountsOptions opts);

  core::Error Register(std::string_view firstName, std::string_view lastName, std::string_view email,
                       std::string_view password, std::string_view lang);
  // The new session token.
  core::Result<std::string> Verify(std::string_view email, std::string_view code, std::string_view password);
  core::Error Resend(std::string_view email, std::string_view lang);
  core::Result<std::string> Login(std::string_view email, std::string_view password);
  core::Error ResetRequest(std::string_view email);
  core::Error ResetConfirm(std::string_view email, std::string_view code, std::string_view newPassword);

  // The account of a live session token; 401 otherwise.
  core::Result<AccountInfo> BySession(std::string_view token) const;

  std::optional<Mailed> LastMail(std::string_view email) const;

  // The accounts and live sessions, for a restart.
  AccountsState Export() const;
  // Replaces everything with `s` (at start, before any request). `s` is consistent:
  // no address twice, every session of a listed account.
  void Import(const AccountsState& s);

 private:
  struct Code {
    std::string digits;
    SysTime expires;
    int wrong = 0;
  };
  struct Account {
    AccountInfo info;
    std::string hash;  // Argon2id, PHC form
    bool verified = false;
    uint64_t generation = 0;  // bumped when the password changes
    std::optional<Code> verify;
    std::optional<Code> reset;
    std::deque<SysTime> failures;
    SysTime lockedUntil{};
  };
  struct Session {
    core::UUID account;
    SysTime expires;
  };

  enum class Purpose { kVerify, kReset };

  // Under mu_: counts one mailing to `key`; the refusal when there were too many.
  core::Error MailLimitLocked(const std::string& key, SysTime now);
  // Under mu_: a new code for `a`, replacing the one of the same purpose.
  Mailed NewCodeLocked(Account& a, Purpose p, SysTime now);
  // Under mu_: the refusal when `a` is locked at `now`.
  core::Error LockedLocked(const Account& a, SysTime now) const;
  // Under mu_: counts a wrong password; the tenth within the window locks the account.
  void FailedLoginLocked(Account& a, SysTime now);
  // Under mu_: checks `given` against the code slot; a wrong try counts against it.
  core::Error CheckCodeLocked(std::optional<Code>& slot, std::string_view given, SysTime now);
  std::string NewSessionLocked(const core::UUID& account, SysTime now);
  void Send(const Mailed& m) const;
  // Compares against a throw-away hash, so an unknown address costs the same time.
  void SpendVerifyTime(std::string_view password);

  AccountsOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, Account> byEmail_;  // EmailKey → account
  std::map<core::UUID, std::string> keyById_;
  std::map<std::string, Session> sessions_;  // TokenKey → session
  std::map<std::string, Mailed> mailed_;     // EmailKey → last code
  WindowLimiter mailLimit_{kMailsPerWindow, std::chrono::duration_cast<std::chrono::seconds>(kMailWindow)};
  std::once_flag dummyOnce_;
  std::string dummyHash_;
};

}  // namespace qmh::clouddev
