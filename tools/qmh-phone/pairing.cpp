/*
 * Runs the phone's side of pairing with the computer shown in a scanned QR code. Pair makes one
 * Attempt whose Run keeps a fixed order: the device token, the signalling connection and an
 * optional rename, then the claim of the QR's offer, which yields a link. After that comes the
 * PAKE exchange over signalling, a wait for the computer's approval, and CheckComputer on the
 * service's link list before anything is stored. PhoneExchange holds the PAKE state for one link
 * and builds each "pake" message. Attempt owns the deadline-limited context, the client, the token
 * and the signalling connection, and turns each failure into a PairResult.
 */
#include "pairing.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "cloud/keys.h"
#include "core/log.h"
#include "proto/proto.h"
#include "proto/secrets.h"
#include "signalling.h"

namespace qmh::phone {

core::Result<core::UUID> ClaimOffer(const core::Context& ctx, const cloud::PhoneClient& client,
                                    std::string_view deviceToken, const proto::QR& qr) {
  // The service gets a key derived from the QR secret, not the secret. The UUID it returns is the
  // link that the exchange and the later checks are bound to.
  auto key = proto::ClaimKey(qr.Secret);
  if (!key.ok()) return key.error();
  return client.Claim(ctx, deviceToken, qr.PairingID, key->bytes());
}

core::Result<PhoneExchange> PhoneExchange::Start(const State& state, const proto::QR& qr, const core::UUID& link,
                                                 std::span<const uint8_t> passwordSecret) {
  // The PAKE password mixes the password secret with the QR secret. So a wrong password and a
  // different QR both end as a confirmation mismatch, not as a distinct error.
  auto pw = proto::PakePassword(passwordSecret, qr.Secret);
  if (!pw.ok()) return pw.error();
  const proto::PakeContext c{state.SignPub(), qr.PCSignPub, qr.PairingID, link};
  auto pake = proto::PhonePake::Start(pw->bytes(), c);
  if (!pake.ok()) return pake.error();
  return PhoneExchange(std::move(*pake), qr.DeviceID, link);
}

// Each of Step1, Step3 and Abandon wraps only its payload here, so every message goes to the QR's
// device on this exchange's link.
cloud::Msg PhoneExchange::Pake(const cloud::PakeMsg& data) const {
  cloud::Msg m;
  m.t = "pake";
  m.to = computer_;
  m.link = link_;
  m.data = cloud::EncodePakeMsg(data);
  return m;
}

cloud::Msg PhoneExchange::Step1() const {
  cloud::PakeMsg p;
  p.step = cloud::kPakeStart;
  p.a = proto::B64(pake_.A());
  return Pake(p);
}

// `kind` starts as kInvalid, so every early return that sets only `error` is an invalid answer.
// The order of checks is: a wrong step, then locked, then any other refusal, then malformed b or
// c, and only then Finish.
Answer PhoneExchange::HandleAnswer(const cloud::PakeMsg& step2) const {
  Answer out;
  if (step2.step != cloud::kPakeAnswer) {
    out.error = core::Error::New(fmt::format("parowanie: krok {} zamiast 2", step2.step));
    return out;
  }
  // Locked is checked before the generic refusal check, because it is the one "err" value that
  // carries a retryAfter.
  if (step2.err == cloud::kPakeLocked) {
    out.kind = Answer::kLocked;
    out.retryAfter = step2.retryAfter;
    return out;
  }
  if (!step2.err.empty()) {
    out.error = core::Error::New(fmt::format("parowanie: nieznana odmowa komputera \"{}\"", step2.err));
    return out;
  }
  auto b = proto::UnB64(step2.b);
  auto c = proto::UnB64(step2.c);
  // A confirmation of the wrong size is a broken answer, not a wrong password.
  if (step2.b.empty() || !b.ok() || step2.c.empty() || !c.ok() || c->size() != proto::kConfirmSize) {
    out.error = core::Error::New("parowanie: odpowiedź komputera bez poprawnych \"b\" i \"c\"");
    return out;
  }
  // Only kConfirmMismatch from Finish counts as a wrong password. Any other failure is wrapped and
  // leaves the kind kInvalid.
  auto session = pake_.Finish(*b, *c);
  if (!session.ok()) {
    if (session.error().Is(proto::kConfirmMismatch)) {
      out.kind = Answer::kMismatch;
    } else {
      out.error = core::Error::Wrap("parowanie", session.error());
    }
    return out;
  }
  out.kind = Answer::kConfirmed;
  out.session = std::move(*session);
  return out;
}

cloud::Msg PhoneExchange::Step3(const proto::PhoneSession& session) const {
  cloud::PakeMsg p;
  p.step = cloud::kPakeConfirm;
  p.c = proto::B64(session.confirm);
  return Pake(p);
}

cloud::Msg PhoneExchange::Abandon() const {
  cloud::PakeMsg p;
  p.step = cloud::kPakeAbandon;
  return Pake(p);
}

bool PhoneExchange::FromComputer(const cloud::Msg& m) const {
  // The service names the link of every relayed "pake"; one for another link is not ours.
  return m.t == "pake" && m.from == computer_ && (!m.link || *m.link == link_);
}

// Only the claimed link is looked at, and the first entry with its id decides. In order, its peer
// must be the QR's device, its state must be "active", its keys must pass VerifyWireKeys, and its
// signing key must equal the QR's key in a constant-time compare. The stored Pairing is stamped
// with the current time.
core::Result<Pairing> CheckComputer(const std::vector<cloud::Link>& links, const proto::QR& qr,
                                    const core::UUID& link) {
  for (const auto& l : links) {
    if (l.linkID != link) continue;
    if (l.peer.id != qr.DeviceID) {
      return core::Error::New("parowanie: powiązanie prowadzi do innego urządzenia niż kod QR");
    }
    if (l.state != "active") return core::Error::New("parowanie: powiązanie nie jest aktywne");
    auto keys = cloud::VerifyWireKeys(l.peer.signPub, l.peer.dhPub, l.peer.dhSig);
    if (!keys.ok()) return core::Error::Wrap("parowanie: klucze komputera", keys.error());
    if (!proto::ConstantTimeEqual(keys->signPub, qr.PCSignPub)) {
      return core::Error::New("parowanie: klucz podpisu komputera nie jest kluczem z kodu QR");
    }
    return Pairing{qr.DeviceID, link, l.peer.name, std::move(keys->signPub), std::move(keys->dhPub), core::Time::Now()};
  }
  return core::Error::New("parowanie: usługa nie zna powiązania");
}

namespace {

// One attempt with its limit; `parent` tells a cancellation from our own deadline.
class Attempt {
 public:
  // The limited context is derived from `parent` with opt.limit. An empty opt.server means the
  // client uses the server stored in the state.
  Attempt(const core::Context& parent, State& state, const proto::QR& qr, const PairOptions& opt,
          const PairProgress& progress)
      : parent_(parent),
        limited_(core::Context::WithTimeout(parent, opt.limit)),
        state_(state),
        qr_(qr),
        opt_(opt),
        progress_(progress),
        client_(cloud::PhoneClient::New(opt.server.empty() ? state.server : opt.server)) {}
  // Runs on every return from Run: it closes signalling if it was opened, then calls the cancel
  // function of the limited context.
  ~Attempt() {
    if (sig_) sig_->Close();
    limited_.second();
  }

  PairResult Run(std::string_view password);

 private:
  const core::Context& ctx() const { return limited_.first; }
  void Report(PairStage s) const {
    if (progress_) progress_(s);
  }

  // A failed request or read: our deadline, the caller's stop, or the service.
  PairResult Failure(const core::Error& err, PairStep step) const;
  // nullopt once connected.
  std::optional<PairResult> Connect();
  PairResult RunExchange(const PhoneExchange& ex);
  PairResult AwaitApproval(const PhoneExchange& ex);
  // Signalling messages that end an attempt whatever its step; nullopt for the others.
  std::optional<PairResult> Ending(const cloud::Msg& m, const core::UUID& link) const;
  PairResult Store(const core::UUID& link);

  static PairResult Result(PairOutcome o, core::Error err = {}) {
    PairResult r;
    r.outcome = o;
    r.error = std::move(err);
    return r;
  }

  // These are references to Pair's arguments, so an Attempt must not outlive the call that made
  // it.
  const core::Context& parent_;
  std::pair<core::Context, std::function<void()>> limited_;
  State& state_;
  const proto::QR& qr_;
  const PairOptions& opt_;
  const PairProgress& progress_;
  cloud::PhoneClient client_;
  std::string token_;
  std::unique_ptr<Signalling> sig_;
};

// If the limited context is done, a done parent means the caller stopped (kFailed), otherwise our
// own deadline passed (kTimeout). Otherwise the service's APIError code is kept, "pairing_expired"
// becomes kExpired, and the rest stays kCloudError with an empty code when there was no APIError.
PairResult Attempt::Failure(const core::Error& err, PairStep step) const {
  PairResult r = Result(PairOutcome::kCloudError, err);
  r.step = step;
  if (ctx().done()) {
    r.outcome = parent_.done() ? PairOutcome::kFailed : PairOutcome::kTimeout;
  } else if (const cloud::APIError* e = cloud::AsAPIError(err)) {
    r.code = e->code;
    if (e->code == "pairing_expired") r.outcome = PairOutcome::kExpired;
  }
  return r;
}

// Token, then the WebSocket before the claim, so nothing the computer sends is missed.
std::optional<PairResult> Attempt::Connect() {
  auto token = client_.DeviceToken(ctx(), state_.signPriv.bytes(), state_.deviceID);
  if (!token.ok()) return Failure(token.error(), PairStep::kToken);
  token_ = token->token;
  auto sig = Signalling::Connect(ctx(), client_, token_);
  if (!sig.ok()) return Failure(sig.error(), PairStep::kSignalling);
  sig_ = std::move(*sig);
  // A rename happens only when a name is asked for and differs from the state's. state_.name
  // changes once the service accepts it, so it stays changed even if a later step fails.
  if (!opt_.name.empty() && opt_.name != state_.name) {
    if (auto err = client_.client().RenameDevice(ctx(), token_, opt_.name, state_.deviceID)) {
      return Failure(err, PairStep::kRename);
    }
    state_.name = opt_.name;
  }
  Report(PairStage::kConnected);
  return std::nullopt;
}

// A service "error" message ends the attempt as kCloudError at the exchange step, with its code. A
// "link_revoked" ends it only when it names this link.
std::optional<PairResult> Attempt::Ending(const cloud::Msg& m, const core::UUID& link) const {
  if (m.t == "error") {
    PairResult r = Result(PairOutcome::kCloudError, core::Error::New(fmt::format("usługa: {}", m.code)));
    r.code = m.code;
    r.step = PairStep::kExchange;
    return r;
  }
  if (m.t == "link_revoked" && m.link == link) {
    PairResult r = Result(PairOutcome::kRefused);
    r.refusal = "link_revoked";
    return r;
  }
  return std::nullopt;
}

// Messages from others, undecodable payloads and steps other than 2 are logged or skipped without
// ending the loop. Only the deadline, an ending message or the first valid step 2 leave it.
PairResult Attempt::RunExchange(const PhoneExchange& ex) {
  if (auto err = sig_->Send(ctx(), ex.Step1())) return Failure(err, PairStep::kExchange);
  Report(PairStage::kStarted);
  for (;;) {
    auto m = sig_->Next(ctx());
    if (!m.ok()) return Failure(m.error(), PairStep::kExchange);
    if (auto end = Ending(*m, ex.link())) return *end;
    if (!ex.FromComputer(*m)) continue;
    auto data = cloud::DecodePakeMsg(m->data);
    if (!data.ok()) {
      core::Logf("telefon: pominięto wiadomość parowania: {}", data.error());
      continue;
    }
    if (data->step != cloud::kPakeAnswer) {
      core::Logf("telefon: pominięto krok parowania {} przed odpowiedzią komputera", data->step);
      continue;
    }
    Answer a = ex.HandleAnswer(*data);
    switch (a.kind) {
      case Answer::kLocked: {
        PairResult r = Result(PairOutcome::kLocked);
        r.retryAfter = a.retryAfter;
        return r;
      }
      case Answer::kMismatch:
      case Answer::kInvalid: {
        // Step 9 lets the computer record the failure and tell its user.
        if (auto err = sig_->Send(ctx(), ex.Abandon())) return Failure(err, PairStep::kExchange);
        return a.kind == Answer::kMismatch ? Result(PairOutcome::kWrongPassword)
                                           : Result(PairOutcome::kFailed, a.error);
      }
      case Answer::kConfirmed:
        if (auto err = sig_->Send(ctx(), ex.Step3(a.session))) return Failure(err, PairStep::kExchange);
        Report(PairStage::kConfirmed);
        // Step 3 has to be sent before waiting, because the computer's approval follows our
        // confirmation.
        return AwaitApproval(ex);
    }
  }
}

// A "link_active" for this link from this computer means approval and leads to Store. A
// step-result "pake" means refusal, with the computer's "err". Anything else is logged and the
// wait goes on until the deadline.
PairResult Attempt::AwaitApproval(const PhoneExchange& ex) {
  for (;;) {
    auto m = sig_->Next(ctx());
    if (!m.ok()) return Failure(m.error(), PairStep::kExchange);
    if (auto end = Ending(*m, ex.link())) return *end;
    if (m->t == "link_active" && m->link == ex.link() && m->from == ex.computer()) return Store(ex.link());
    if (!ex.FromComputer(*m)) continue;
    auto data = cloud::DecodePakeMsg(m->data);
    if (data.ok() && data->step == cloud::kPakeResult) {
      PairResult r = Result(PairOutcome::kRefused);
      r.refusal = data->err;
      return r;
    }
    core::Logf("telefon: pominięto wiadomość parowania po potwierdzeniu");
  }
}

// The pairing reaches the state only after CheckComputer passes. On failure, deleting the link is
// best effort: a failed delete is only logged, and the result is still kKeyMismatch.
PairResult Attempt::Store(const core::UUID& link) {
  auto links = client_.Links(ctx(), token_);
  if (!links.ok()) return Failure(links.error(), PairStep::kLinks);
  auto pairing = CheckComputer(*links, qr_, link);
  if (!pairing.ok()) {
    // An active link to a computer we cannot trust must not stay usable.
    if (auto err = client_.DeleteLink(ctx(), token_, link)) {
      core::Logf("telefon: nie usunięto powiązania {}: {}", link.String(), err);
    }
    return Result(PairOutcome::kKeyMismatch, pairing.error());
  }
  PairResult r = Result(PairOutcome::kPaired);
  r.pairing = *pairing;
  state_.AddPairing(std::move(*pairing));
  return r;
}

// The claim needs the token from Connect, and the exchange needs the link from the claim. Local
// derivation failures return kFailed with no step set.
PairResult Attempt::Run(std::string_view password) {
  if (auto failed = Connect()) return *failed;
  auto link = ClaimOffer(ctx(), client_, token_, qr_);
  if (!link.ok()) return Failure(link.error(), PairStep::kClaim);
  Report(PairStage::kClaimed);
  auto pwSecret = proto::PasswordSecret(password, qr_.DeviceID);
  if (!pwSecret.ok()) return Result(PairOutcome::kFailed, pwSecret.error());
  auto ex = PhoneExchange::Start(state_, qr_, *link, pwSecret->bytes());
  if (!ex.ok()) return Result(PairOutcome::kFailed, ex.error());
  return RunExchange(*ex);
}

}  // namespace

// One attempt per call; when it returns, the Attempt's destructor closes signalling and cancels
// the deadline.
PairResult Pair(const core::Context& ctx, State& state, const proto::QR& qr, std::string_view password,
                const PairOptions& opt, const PairProgress& progress) {
  Attempt a(ctx, state, qr, opt, progress);
  return a.Run(password);
}

}  // namespace qmh::phone
