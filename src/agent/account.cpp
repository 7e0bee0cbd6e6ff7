// The account: registration with its e-mailed code, login, password reset, the
// session sealed at rest, and the interface language.
#include "agent/agent.h"
#include "agent/rules.h"

namespace qmh::agent {

using core::Context;
using core::Error;

// The password checks run first, so a mismatch or a weak password is answered without a cloud
// call. The cloud call runs outside mu_. Only after it succeeds is the trimmed e-mail stored as
// pending, which moves the phase from welcome to verify.
Error Agent::Register(const Context& ctx, std::string_view first, std::string_view last, std::string_view email,
                      std::string_view password, std::string_view password2) {
  if (Error err = checkNewPassword(password, password2)) return err;
  std::string lang;
  {
    std::lock_guard lk(mu_);
    lang = st_.lang;
  }
  const std::string mail = trimmed(email);
  if (Error err = api_.Register(ctx, trimmed(first), trimmed(last), mail, password, lang)) return err;
  Error saved;
  {
    std::lock_guard lk(mu_);
    st_.pending_email = mail;
    saved = saveLocked();
  }
  // Emitted outside the lock, since emit must not run with mu_ held, and emitted even when saving
  // failed; the save error is still returned.
  emitState();
  return saved;
}

Error Agent::Verify(const Context& ctx, std::string_view code, std::string_view password) {
  std::string pending;
  {
    std::lock_guard lk(mu_);
    pending = st_.pending_email;
  }
  // Without a pending registration there is no e-mail to verify, so the cloud is never asked.
  if (pending.empty()) return kNotLoggedIn;
  auto session = api_.Verify(ctx, pending, code, password);
  if (!session.ok()) return session.error();
  return afterLogin(ctx, *session);
}

Error Agent::Resend(const Context& ctx) {
  std::string pending, lang;
  {
    std::lock_guard lk(mu_);
    pending = st_.pending_email;
    lang = st_.lang;
  }
  if (pending.empty()) return kNotLoggedIn;
  return api_.Resend(ctx, pending, lang);
}

Error Agent::CancelRegistration() {
  Error saved;
  {
    std::lock_guard lk(mu_);
    st_.pending_email.clear();
    saved = saveLocked();
  }
  emitState();
  return saved;
}

Error Agent::Login(const Context& ctx, std::string_view email, std::string_view password) {
  auto session = api_.Login(ctx, trimmed(email), password);
  if (!session.ok()) return session.error();
  return afterLogin(ctx, *session);
}

// The account is fetched before anything is stored, so a session the service rejects leaves the
// state untouched. The session is sealed before mu_ is taken. On success it is kept in clear in
// session_ and sealed in st_, and the pending registration is cleared.
Error Agent::afterLogin(const Context& ctx, const std::string& session) {
  auto account = api_.Account(ctx, session);
  if (!account.ok()) return account.error();
  auto sealed = opt_.Protector->Protect(core::Bytes(session.begin(), session.end()));
  if (!sealed.ok()) return sealed.error();
  Error saved;
  {
    std::lock_guard lk(mu_);
    session_ = session;
    st_.session_enc.bytes = std::move(sealed).value();
    st_.pending_email.clear();
    st_.email = account->email;
    st_.first_name = account->firstName;
    st_.last_name = account->lastName;
    saved = saveLocked();
  }
  emitState();
  return saved;
}

Error Agent::ResetPasswordRequest(const Context& ctx, std::string_view email) {
  return api_.ResetRequest(ctx, trimmed(email));
}

Error Agent::ResetPasswordConfirm(const Context& ctx, std::string_view email, std::string_view code,
                                  std::string_view password, std::string_view password2) {
  if (Error err = checkNewPassword(password, password2)) return err;
  return api_.ResetConfirm(ctx, trimmed(email), code, password);
}

// The code is stored unchecked. An empty code stays empty until the next start, when Agent::New
// fills it from Options::Lang.
Error Agent::SetLanguage(const std::string& code) {
  Error saved;
  {
    std::lock_guard lk(mu_);
    st_.lang = code;
    saved = saveLocked();
  }
  emitState();
  return saved;
}

}  // namespace qmh::agent
