// Pairing phones: the offer behind the QR code, the phone's announcement, the password
// exchange with its lock-out, approval at the cloud service, and removing phones.
#include <openssl/sha.h>
#include <sodium.h>

#include <cmath>

#include "agent/agent.h"
#include "cloud/keys.h"
#include "core/log.h"
#include "proto/proto.h"
#include "proto/qr.h"
#include "proto/secrets.h"

namespace qmh::agent {

using core::Context;
using core::Error;
using core::Result;

namespace {

// Length of the random secret carried in the QR code.
constexpr std::size_t kQRSecretSize = 32;

core::SecretBytes randomSecret() {
  core::SecretBytes s{std::vector<uint8_t>(kQRSecretSize)};
  randombytes_buf(s.data(), s.size());
  return s;
}

core::Bytes sha256(std::span<const uint8_t> b) {
  core::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

core::Bytes pcSignPubOf(const core::SecretBytes& sign) {
  // A libsodium Ed25519 secret key holds its public key in the second 32 bytes; a key of any other
  // size gives an empty result.
  if (sign.size() != crypto_sign_SECRETKEYBYTES) return {};
  return core::Bytes(sign.data() + 32, sign.data() + 64);
}

}  // namespace

Result<PairingView> Agent::NewPairing(const Context& ctx) {
  UUID device;
  core::Bytes pcSignPub;
  {
    std::lock_guard lk(mu_);
    const std::string phase = phaseLocked();
    // Offers are made only in the "ready" and "folders" phases.
    if (phase != "ready" && phase != "folders") return kNotReady;
    device = st_.device_id;
    pcSignPub = pcSignPubOf(sign_);
  }
  auto token = deviceToken(ctx);
  if (!token.ok()) return token.error();
  core::SecretBytes secret = randomSecret();
  auto claim = proto::ClaimKey(secret.span());
  if (!claim.ok()) return claim.error();
  // The service receives only a SHA-256 hash of the claim key derived from the secret; the secret
  // itself goes only into the QR string.
  auto offer = api_.CreatePairing(ctx, *token, sha256(claim->span()));
  if (!offer.ok()) return offer.error();

  proto::QR q{proto::ServiceOrigin(opt_.ServerURL), offer->pairingID, device,
              core::Bytes(secret.data(), secret.data() + secret.size()), pcSignPub};
  PairingView view{q.String(), offer->expiresAt, false, ""};
  // The QR's copy of the secret is zeroed once the string is built, while pairing_ keeps its own
  // copy.
  sodium_memzero(q.Secret.data(), q.Secret.size());
  {
    std::lock_guard lk(mu_);
    pairing_ = Pairing{offer->pairingID, std::move(secret), view.qr, offer->expiresAt, false, ""};
    // A new offer drops every pending announcement, so later messages on old links find no entry.
    pendings_.clear();
  }
  emitState();
  return view;
}

void Agent::CancelPairing() {
  {
    std::lock_guard lk(mu_);
    pairing_.reset();
    pendings_.clear();
  }
  emitState();
}

void Agent::onLinkPending(const cloud::Msg& m) {
  if (!m.link || !m.from) return;
  auto data = cloud::DecodePendingData(m.data);
  if (!data.ok()) return;
  auto keys = cloud::VerifyWireKeys(data->signPub, data->dhPub, data->dhSig);
  if (!keys.ok()) {
    // Only bad-signature rejections are logged; other key errors are dropped without a log line.
    if (keys.error() == cloud::kBadKeySignature) {
      core::Logf("parowanie: odrzucone zgłoszenie – klucz telefonu bez ważnego podpisu");
    }
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Announcements for a different offer or for an expired one are ignored.
    if (!pairing_ || pairing_->id != data->pairingID || now().After(pairing_->expires)) return;
    for (const auto& [link, p] : pendings_) {
      if (p.pairingID == data->pairingID) return;  // the phone that scanned first keeps the offer
    }
    pairing_->scanned = true;
    pairing_->phoneName = data->name;
    PendingPair p;
    p.linkID = *m.link;
    p.phoneID = *m.from;
    p.pairingID = data->pairingID;
    p.name = data->name;
    p.signPub = std::move(keys->signPub);
    p.dhPub = std::move(keys->dhPub);
    // Each pending entry copies the QR secret so the password can be derived at the PAKE start.
    p.qrSecret = pairing_->secret;
    p.created = now();
    pendings_[*m.link] = std::move(p);
  }
  emit(kEvScanned, core::OrderedJson(PhoneNameEvent{data->name}));
  emitState();
}

void Agent::onPake(const Context& ctx, const cloud::Msg& m) {
  if (!m.link || !m.from) return;
  auto p = cloud::DecodePakeMsg(m.data);
  if (!p.ok()) return;

  std::optional<PendingPair> entry;
  core::SecretBytes pwSecret;
  core::Bytes pcSignPub;
  {
    std::lock_guard lk(mu_);
    auto it = pendings_.find(*m.link);
    if (it != pendings_.end()) {
      const PendingPair& e = it->second;
      // Entries whose offer was replaced or cancelled, or that are older than kPendingLife, are
      // removed when their next message arrives.
      const bool stale = !pairing_ || e.pairingID != pairing_->id || now().Sub(e.created) > kPendingLife;
      if (stale) {
        pendings_.erase(it);
      } else {
        entry = e;
      }
    }
    // Copies are taken under the lock so the PAKE work runs without holding mu_.
    pwSecret = pwSecret_;
    pcSignPub = pcSignPubOf(sign_);
  }
  // Only the phone that announced itself on this link may continue.
  if (!entry || entry->phoneID != *m.from) return;

  switch (p->step) {
    case cloud::kPakeStart:
      pakeStart(*m.link, *entry, *p, pwSecret, pcSignPub);
      break;
    case cloud::kPakeConfirm:
      pakeConfirm(ctx, *m.link, *entry, *p);
      break;
    case cloud::kPakeAbandon:
      pairFailed(*m.link, *entry);
      break;
    default:
      break;
  }
}

void Agent::pakeStart(const UUID& link, const PendingPair& entry, const cloud::PakeMsg& p,
                      const core::SecretBytes& pwSecret, const core::Bytes& pcSignPub) {
  auto a = proto::UnB64(p.a);
  if (!a.ok()) return;

  core::Time attempt;
  int64_t retryAfter = -1;
  {
    std::lock_guard lk(mu_);
    const core::Time t = now();
    auto& fails = st_.pair_fails;
    // Failures older than kLockWindow are dropped; if kMaxAttempts remain, retryAfter is the
    // window minus the oldest failure's age, truncated, e.g. a 600 s window and a 250.7 s age give
    // 349.
    std::erase_if(fails, [&](const core::Time& f) { return t.Sub(f) >= kLockWindow; });
    if (fails.size() >= kMaxAttempts) {
      const double age = std::chrono::duration<double>(t.Sub(fails.front())).count();
      retryAfter = static_cast<int64_t>(std::trunc(static_cast<double>(kLockWindow.count()) - age));
    } else {
      // Each attempt is counted as a failure and saved before any checking; approve later removes
      // it by its time, so a wrong password or an interrupted exchange leaves it counted.
      fails.push_back(t);
      attempt = t;
      auto it = pendings_.find(link);
      // failAt records which entry in pair_fails belongs to this attempt.
      if (it != pendings_.end()) it->second.failAt = t;
      if (Error err = saveLocked()) core::Logf("zapis stanu: {}", err);
    }
  }
  if (retryAfter >= 0) {
    cloud::PakeMsg locked;
    locked.step = cloud::kPakeAnswer;
    locked.err = cloud::kPakeLocked;
    locked.retryAfter = retryAfter;
    sendPake(entry.phoneID, link, locked);
    emit(kEvPairLocked, core::OrderedJson(PairLockedEvent{entry.name, retryAfter}));
    return;
  }

  // The password combines the stored password secret with the QR secret, so both are needed.
  auto pw = proto::PakePassword(pwSecret.span(), entry.qrSecret.span());
  if (!pw.ok()) return;
  // The context binds both signing keys, the pairing ID and the link ID into the exchange.
  proto::PakeContext c{entry.signPub, pcSignPub, entry.pairingID, entry.linkID};
  auto resp = proto::PCRespond(pw->span(), *a, c);
  if (!resp.ok()) return;  // the attempt stays counted

  {
    std::lock_guard lk(mu_);
    auto it = pendings_.find(link);
    // An entry dropped meanwhile (a new offer) gets no answer: its next message is ignored anyway.
    if (it == pendings_.end()) return;
    // The PCPake state kept in the entry is what a later confirm message verifies against.
    it->second.pake = std::make_shared<const proto::PCPake>(std::move(resp->pake));
  }
  cloud::PakeMsg answer;
  answer.step = cloud::kPakeAnswer;
  answer.b = proto::B64(resp->B);
  answer.c = proto::B64(resp->confirm);
  sendPake(entry.phoneID, link, answer);
}

void Agent::pakeConfirm(const Context& ctx, const UUID& link, const PendingPair& entry, const cloud::PakeMsg& p) {
  // `entry` was copied under the lock when this message arrived, after its step 1.
  auto c = proto::UnB64(p.c);
  // A missing state, whether no start came or pairFailed reset it, fails the confirm the same way
  // as a wrong code does.
  if (!c.ok() || !entry.pake || !entry.pake->PCVerify(*c)) {
    pairFailed(link, entry);
    cloud::PakeMsg wrong;
    wrong.step = cloud::kPakeResult;
    // A result that carries no err code.
    sendPake(entry.phoneID, link, wrong);
    return;
  }
  if (Error err = approve(ctx, entry)) {
    core::Logf("zatwierdzenie telefonu: {}", err);
    cloud::PakeMsg failed;
    failed.step = cloud::kPakeResult;
    failed.err = cloud::kPakeApproveFailed;
    sendPake(entry.phoneID, link, failed);
  }
}

void Agent::pairFailed(const UUID& link, const PendingPair& entry) {
  {
    std::lock_guard lk(mu_);
    st_.addHistory(History{now(), kHistPairFailed, entry.phoneID, entry.name, ""});
    auto it = pendings_.find(link);
    // The PAKE state is reset so a repeated confirm on this link fails, while the entry stays so a
    // new start can try again.
    if (it != pendings_.end()) it->second.pake.reset();
    if (Error err = saveLocked()) core::Logf("zapis stanu: {}", err);
  }
  emit(kEvPairFailed, core::OrderedJson(PhoneNameEvent{entry.name}));
}

Error Agent::approve(const Context& ctx, const PendingPair& entry) {
  auto token = deviceToken(ctx);
  if (!token.ok()) return token.error();
  core::SecretBytes sign;
  {
    std::lock_guard lk(mu_);
    sign = sign_;
  }
  // When approval fails at the service, nothing local changes and the attempt stays counted.
  if (Error err = api_.ApproveLink(ctx, *token, entry.signPub, entry.linkID, entry.pairingID,
                                   sign.span())) {
    return err;
  }
  Error saved;
  {
    std::lock_guard lk(mu_);
    auto& fails = st_.pair_fails;
    // Removes the single failure that this attempt's start recorded, matched by its time value.
    auto it = std::find_if(fails.begin(), fails.end(), [&](const core::Time& t) { return t == entry.failAt; });
    if (it != fails.end()) fails.erase(it);
    // Removing first means pairing the same phone again replaces its record instead of duplicating
    // it.
    st_.removePhone(entry.phoneID);
    const core::Time t = now();
    st_.phones.push_back(Phone{entry.phoneID, entry.linkID, entry.name, core::B64Bytes{entry.signPub},
                               core::B64Bytes{entry.dhPub}, t, core::Time{}});
    st_.addHistory(History{t, kHistPaired, entry.phoneID, entry.name, ""});
    // Success ends the offer and every pending announcement.
    pendings_.clear();
    pairing_.reset();
    saved = saveLocked();
  }
  prune();
  emit(kEvPaired, core::OrderedJson(PairedEvent{entry.phoneID, entry.name}));
  emitState();
  // Returns only the save error, even though the link is already approved at the service and the
  // event has been sent.
  return saved;
}

void Agent::sendPake(const UUID& to, const UUID& link, const cloud::PakeMsg& p) {
  cloud::Msg m;
  m.t = "pake";
  m.to = to;
  // Named, so that the service relays it on this attempt's link: a phone that failed
  // once and scanned a new code has two links to us, and it drops an answer that
  // arrives on the other one.
  m.link = link;
  m.data = cloud::EncodePakeMsg(p);
  (void)sendMsg(m);
}

Error Agent::RemovePhone(const Context& ctx, bool blocked, const UUID& id) {
  Error saved;
  UUID link;
  {
    std::lock_guard lk(mu_);
    auto gone = st_.removePhone(id);
    // An unknown ID is a no-op and makes no call to the service.
    if (!gone) return {};
    link = gone->link_id;
    st_.addHistory(History{now(), blocked ? kHistBlocked : kHistRemoved, id, gone->name, ""});
    saved = saveLocked();
  }
  prune();
  emitState();
  auto token = deviceToken(ctx);
  // If no token is available, the local removal stands and only the save result is returned.
  if (!token.ok()) return saved;
  // A not_found answer means the link is already gone at the service; other errors are only logged
  // and not returned.
  if (Error err = api_.DeleteLink(ctx, *token, link); err && !cloud::IsCode(err, "not_found")) {
    core::Logf("usuwanie powiązania na serwerze: {}", err);
  }
  return saved;
}

}  // namespace qmh::agent
