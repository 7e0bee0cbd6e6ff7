/*
 * Keeps accounts in memory behind one mutex: registration confirmed by a mailed code, login with
 * lock-out, password reset by code, and sessions stored under a key derived from their token. Work
 * on a password is split into phases. Input is checked and a snapshot of hash and generation is
 * taken under the lock, the slow hashing runs outside it, and the lock is retaken to confirm that
 * account, generation and code are unchanged before anything is written. Mail is built under the
 * lock and sent after it is released.
 */
#include "accounts.h"

#include "checks.h"
#include "failure.h"
#include "tokens.h"

namespace qmh::clouddev {

namespace {

core::Error InvalidEmail() { return Fail(400, "invalid_email", "nieprawidłowy adres e-mail"); }
core::Error WeakPassword() { return Fail(400, "weak_password", "hasło musi mieć co najmniej 10 znaków"); }
core::Error InvalidCode(std::string why) { return Fail(400, "invalid_code", std::move(why)); }
core::Error InvalidCredentials() { return Fail(401, "invalid_credentials", "nieprawidłowy e-mail lub hasło"); }

}  // namespace

Accounts::Accounts(AccountsOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = SystemNow();
}

// Each call uses up one mailing for the address, even when the request then sends nothing.
core::Error Accounts::MailLimitLocked(const std::string& key, SysTime now) {
  if (auto wait = mailLimit_.Take(key, now)) {
    return Fail(429, "rate_limited", "za dużo kodów wysłanych na ten adres", *wait);
  }
  return {};
}

// The new code gets zero wrong tries and a 15-minute expiry. mailed_ keeps only the latest code
// per address, of either purpose, and the returned copy lets the caller send after unlocking.
Mailed Accounts::NewCodeLocked(Account& a, Purpose p, SysTime now) {
  Code c{SixDigits(), now + kCodeLifetime, 0};
  Mailed m{a.info.email, c.digits, p == Purpose::kVerify ? "verify" : "reset", now};
  (p == Purpose::kVerify ? a.verify : a.reset) = std::move(c);
  mailed_[EmailKey(a.info.email)] = m;
  return m;
}

core::Error Accounts::LockedLocked(const Account& a, SysTime now) const {
  if (now < a.lockedUntil) {
    return Fail(423, "account_locked", "za dużo nieudanych logowań", SecondsUntil(now, a.lockedUntil));
  }
  return {};
}

// Failures at least kLoginWindow old are dropped first: failures at minutes 0 and 15 leave only
// the second. The tenth failure in the window locks the account and empties the list, so counting
// starts afresh.
void Accounts::FailedLoginLocked(Account& a, SysTime now) {
  while (!a.failures.empty() && a.failures.front() + kLoginWindow <= now) a.failures.pop_front();
  a.failures.push_back(now);
  if (a.failures.size() >= static_cast<std::size_t>(kLoginFailures)) {
    a.lockedUntil = now + kLockTime;
    a.failures.clear();
  }
}

// An expired code is dropped, and the fifth wrong try voids it. A matching code stays in the slot
// for the caller to consume.
core::Error Accounts::CheckCodeLocked(std::optional<Code>& slot, std::string_view given, SysTime now) {
  if (!slot) return InvalidCode("brak ważnego kodu");
  if (now >= slot->expires) {
    slot.reset();
    return InvalidCode("kod wygasł");
  }
  if (!SameText(slot->digits, given)) {
    if (++slot->wrong >= kCodeAttempts) slot.reset();
    return InvalidCode("nieprawidłowy kod");
  }
  return {};
}

// Expired sessions are pruned whenever a new one is made. Only the TokenKey is stored; the token
// itself goes back to the caller alone.
std::string Accounts::NewSessionLocked(const core::UUID& account, SysTime now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
  }
  std::string token = RandomToken();
  sessions_[TokenKey(token)] = Session{account, now + kSessionLifetime};
  return token;
}

void Accounts::Send(const Mailed& m) const {
  if (opts_.mail) opts_.mail(m);
}

// The dummy hash is made once at the configured cost; if that fails, later calls spend nothing.
void Accounts::SpendVerifyTime(std::string_view password) {
  std::call_once(dummyOnce_, [this] {
    if (auto h = HashPassword(RandomToken(), opts_.cost); h.ok()) dummyHash_ = std::move(*h);
  });
  if (!dummyHash_.empty()) (void)VerifyPassword(dummyHash_, password);
}

// Checks and the slow hash come before the lock, so hashing does not hold up other requests.
core::Error Accounts::Register(std::string_view firstName, std::string_view lastName, std::string_view email,
                               std::string_view password, std::string_view lang) {
  if (!ValidEmail(email)) return InvalidEmail();
  if (!StrongPassword(password)) return WeakPassword();
  auto hash = HashPassword(password, opts_.cost);
  if (!hash.ok()) return hash.error();
  Mailed m;
  {
    std::lock_guard lk(mu_);
    const SysTime now = opts_.now();
    const std::string key = EmailKey(email);
    auto it = byEmail_.find(key);
    if (it != byEmail_.end() && it->second.verified) {
      return Fail(409, "email_taken", "konto z tym adresem już istnieje");
    }
    // The limit is taken before any account is created, so a refused registration leaves nothing
    // behind.
    if (auto err = MailLimitLocked(key, now)) return err;
    if (it == byEmail_.end()) {
      Account fresh;
      fresh.info.id = core::UUID::New();
      it = byEmail_.emplace(key, std::move(fresh)).first;
      keyById_[it->second.info.id] = key;
    }
    // An unconfirmed registration is replaced whole: the earlier one proved nothing.
    Account& a = it->second;
    a.info.email = std::string(email);
    a.info.firstName = std::string(firstName);
    a.info.lastName = std::string(lastName);
    a.info.lang = std::string(lang);
    a.hash = std::move(*hash);
    // The bump makes any Verify or Login holding the earlier hash fail, and clearing reset voids a
    // reset code of the replaced registration.
    ++a.generation;
    a.reset.reset();
    m = NewCodeLocked(a, Purpose::kVerify, now);
  }
  Send(m);
  return {};
}

core::Result<std::string> Accounts::Verify(std::string_view email, std::string_view code,
                                           std::string_view password) {
  if (!ValidEmail(email)) return InvalidEmail();
  const std::string key = EmailKey(email);
  std::string hash;
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    const SysTime now = opts_.now();
    auto it = byEmail_.find(key);
    if (it == byEmail_.end()) return InvalidCode("brak ważnego kodu");
    Account& a = it->second;
    if (auto err = LockedLocked(a, now)) return err;
    if (auto err = CheckCodeLocked(a.verify, code, now)) return err;
    hash = a.hash;
    generation = a.generation;
  }
  const bool ok = VerifyPassword(hash, password);
  std::lock_guard lk(mu_);
  const SysTime now = opts_.now();
  auto it = byEmail_.find(key);
  if (it == byEmail_.end()) return InvalidCode("brak ważnego kodu");
  Account& a = it->second;
  // A wrong password counts towards lock-out. A changed generation means the address was
  // registered again meanwhile.
  if (!ok) {
    FailedLoginLocked(a, now);
    return InvalidCredentials();
  }
  if (a.generation != generation) return InvalidCredentials();
  // The code may have been used or replaced while the password was checked.
  if (!a.verify || !SameText(a.verify->digits, code)) return InvalidCode("brak ważnego kodu");
  a.verified = true;
  a.verify.reset();
  a.failures.clear();
  return NewSessionLocked(a.info.id, now);
}

core::Error Accounts::Resend(std::string_view email, std::string_view lang) {
  if (!ValidEmail(email)) return InvalidEmail();
  Mailed m;
  {
    std::lock_guard lk(mu_);
    const SysTime now = opts_.now();
    const std::string key = EmailKey(email);
    // Counted for every address, so the answer does not tell which ones exist.
    if (auto err = MailLimitLocked(key, now)) return err;
    auto it = byEmail_.find(key);
    // Unknown and verified addresses get the same empty success as a sent code.
    if (it == byEmail_.end() || it->second.verified) return {};
    if (!lang.empty()) it->second.info.lang = std::string(lang);
    m = NewCodeLocked(it->second, Purpose::kVerify, now);
  }
  Send(m);
  return {};
}

// A locked account is refused before any hashing. An unknown address still pays for one password
// check and gets the wrong-password refusal.
core::Result<std::string> Accounts::Login(std::string_view email, std::string_view password) {
  if (!ValidEmail(email)) return InvalidEmail();
  const std::string key = EmailKey(email);
  std::string hash;
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    auto it = byEmail_.find(key);
    if (it != byEmail_.end()) {
      if (auto err = LockedLocked(it->second, opts_.now())) return err;
      hash = it->second.hash;
      generation = it->second.generation;
    }
  }
  if (hash.empty()) {
    SpendVerifyTime(password);
    return InvalidCredentials();
  }
  const bool ok = VerifyPassword(hash, password);
  std::lock_guard lk(mu_);
  const SysTime now = opts_.now();
  auto it = byEmail_.find(key);
  if (it == byEmail_.end()) return InvalidCredentials();
  Account& a = it->second;
  // The failure is counted before the lock is checked again, since another request may have locked
  // the account meanwhile. An unverified account is told so only with the right password.
  if (!ok) {
    FailedLoginLocked(a, now);
    return InvalidCredentials();
  }
  if (a.generation != generation) return InvalidCredentials();
  if (auto err = LockedLocked(a, now)) return err;
  if (!a.verified) return Fail(403, "not_verified", "najpierw potwierdź adres e-mail kodem");
  a.failures.clear();
  return NewSessionLocked(a.info.id, now);
}

core::Error Accounts::ResetRequest(std::string_view email) {
  if (!ValidEmail(email)) return InvalidEmail();
  Mailed m;
  {
    std::lock_guard lk(mu_);
    const SysTime now = opts_.now();
    const std::string key = EmailKey(email);
    if (auto err = MailLimitLocked(key, now)) return err;
    auto it = byEmail_.find(key);
    if (it == byEmail_.end() || !it->second.verified) return {};
    m = NewCodeLocked(it->second, Purpose::kReset, now);
  }
  Send(m);
  return {};
}

core::Error Accounts::ResetConfirm(std::string_view email, std::string_view code, std::string_view newPassword) {
  if (!ValidEmail(email)) return InvalidEmail();
  // Strength is checked first so a weak password does not use up a try on the code.
  if (!StrongPassword(newPassword)) return WeakPassword();
  const std::string key = EmailKey(email);
  {
    std::lock_guard lk(mu_);
    auto it = byEmail_.find(key);
    if (it == byEmail_.end()) return InvalidCode("brak ważnego kodu");
    if (auto err = CheckCodeLocked(it->second.reset, code, opts_.now())) return err;
  }
  auto hash = HashPassword(newPassword, opts_.cost);
  if (!hash.ok()) return hash.error();
  std::lock_guard lk(mu_);
  auto it = byEmail_.find(key);
  if (it == byEmail_.end()) return InvalidCode("brak ważnego kodu");
  Account& a = it->second;
  // The code is checked again because it may have been used or replaced while hashing; a mismatch
  // here is not counted as a wrong try.
  if (!a.reset || !SameText(a.reset->digits, code)) return InvalidCode("brak ważnego kodu");
  a.hash = std::move(*hash);
  ++a.generation;
  a.reset.reset();
  a.failures.clear();
  a.lockedUntil = SysTime{};
  // Whoever knew the old password loses the sessions it opened.
  for (auto s = sessions_.begin(); s != sessions_.end();) {
    s = s->second.account == a.info.id ? sessions_.erase(s) : std::next(s);
  }
  return {};
}

// Expired sessions are refused here, but removed only when a new session is made.
core::Result<AccountInfo> Accounts::BySession(std::string_view token) const {
  if (token.empty()) return Unauthorized("brak tokenu sesji");
  std::lock_guard lk(mu_);
  auto s = sessions_.find(TokenKey(token));
  if (s == sessions_.end() || s->second.expires <= opts_.now()) return Unauthorized("nieznana lub wygasła sesja");
  auto k = keyById_.find(s->second.account);
  if (k == keyById_.end()) return Unauthorized("nieznana sesja");
  return byEmail_.at(k->second).info;
}

std::optional<Mailed> Accounts::LastMail(std::string_view email) const {
  std::lock_guard lk(mu_);
  auto it = mailed_.find(EmailKey(email));
  if (it == mailed_.end()) return std::nullopt;
  return it->second;
}

// Codes, failures, lock-outs, generations and mail limits are not saved, and neither are expired
// sessions.
AccountsState Accounts::Export() const {
  std::lock_guard lk(mu_);
  const SysTime now = opts_.now();
  AccountsState out;
  for (const auto& [key, a] : byEmail_) out.accounts.push_back(SavedAccount{a.info, a.hash, a.verified});
  for (const auto& [key, sess] : sessions_) {
    if (sess.expires > now) out.sessions.push_back(SavedSession{key, sess.account, sess.expires});
  }
  return out;
}

// Restored accounts start at generation 0 with no codes or lock. mailed_ is cleared, but the mail
// limiter is left as it was.
void Accounts::Import(const AccountsState& s) {
  std::lock_guard lk(mu_);
  byEmail_.clear();
  keyById_.clear();
  sessions_.clear();
  mailed_.clear();
  for (const SavedAccount& saved : s.accounts) {
    const std::string key = EmailKey(saved.info.email);
    Account a;
    a.info = saved.info;
    a.hash = saved.hash;
    a.verified = saved.verified;
    keyById_[a.info.id] = key;
    byEmail_[key] = std::move(a);
  }
  for (const SavedSession& sess : s.sessions) sessions_[sess.tokenKey] = Session{sess.account, sess.expires};
}

}  // namespace qmh::clouddev
