/*
 * Keeps pairing offers and links in two maps behind one mutex, and every public call first prunes
 * stale entries through SweepLocked. A computer's offer stores the SHA-256 of a claim key. A phone
 * of the same account that presents the key gets a pending link, which is recorded on the offer,
 * so a repeated claim by that phone returns the same link. The computer then gets a nonce from
 * Challenge and signs it. Approve spends the nonce, checks the signature and activates the link,
 * removing any other link of the same pair.
 */
#include "links.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "cloud/keys.h"
#include "failure.h"
#include "proto/kdf.h"
#include "proto/proto.h"
#include "tokens.h"

namespace qmh::clouddev {

namespace {

core::Error LinkNotFound() { return NotFound("nieznane powiązanie"); }

std::string ApprovalSubject(const core::UUID& link, const core::UUID& pc) {
  // This binds a nonce to both the link and its computer, so a nonce issued for one link is not
  // found when another link is approved.
  return link.String() + "/" + pc.String();
}

}  // namespace

Links::Links(const Devices& devices, NowFn now) : devices_(devices), now_(std::move(now)) {
  if (!now_) now_ = SystemNow();
}

void Links::SweepLocked(SysTime now) {
  for (auto it = pairings_.begin(); it != pairings_.end();) {
    // A claimed offer is kept while its link lives, so the phone's repeated claim finds it.
    const bool linkGone = !it->second.link || links_.find(*it->second.link) == links_.end();
    // An offer goes only once kExpiredPairingKept has passed after its expiry and it has no live
    // link. For example, an unclaimed offer created at t expires at t+5 min and is forgotten at
    // t+65 min; until then a claim hears pairing_expired rather than not_found.
    it = (it->second.expires + kExpiredPairingKept <= now && linkGone) ? pairings_.erase(it) : std::next(it);
  }
  for (auto it = links_.begin(); it != links_.end();) {
    // Active links never lapse here. A pending link is dropped once kPendingLifetime has passed
    // since the claim created it, for example at created+10 min exactly.
    it = (!it->second.active && it->second.created + kPendingLifetime <= now) ? links_.erase(it) : std::next(it);
  }
}

core::Result<PairingOffer> Links::CreatePairing(const Device& caller, std::string_view secretHash) {
  if (caller.kind != "pc") return Forbidden("parowanie zakłada tylko komputer");
  // The hash is decoded and its length checked before the lock is taken, so a malformed request
  // never waits on mu_.
  auto hash = DecodeBytes("secret_hash", secretHash, SHA256_DIGEST_LENGTH);
  if (!hash.ok()) return hash.error();
  std::lock_guard lk(mu_);
  const SysTime now = now_();
  SweepLocked(now);
  // Only this computer's unclaimed offers count toward the limit; claimed ones are skipped.
  std::size_t mine = 0;
  auto oldest = pairings_.end();
  for (auto it = pairings_.begin(); it != pairings_.end(); ++it) {
    if (it->second.pc != caller.id || it->second.phone) continue;
    ++mine;
    if (oldest == pairings_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  // For example, with 32 unclaimed offers the earliest created is erased, and the new offer brings
  // the count back to 32.
  if (mine >= kPairingsPerComputer) pairings_.erase(oldest);
  Pairing p;
  p.id = core::UUID::New();
  p.pc = caller.id;
  p.account = caller.account;
  p.secretHash = std::move(*hash);
  p.created = now;
  p.expires = now + kPairingLifetime;
  PairingOffer offer{p.id, p.expires};
  pairings_[p.id] = std::move(p);
  return offer;
}

core::Result<Claimed> Links::Claim(const Device& phone, std::string_view pairingID, std::string_view claimKey) {
  if (phone.kind != "phone") return Forbidden("parowanie odbiera tylko telefon");
  auto key = DecodeBytes("claim_key", claimKey, 32);
  if (!key.ok()) return key.error();
  auto id = CanonicalID(pairingID);
  if (!id) return NotFound("nieznane parowanie");
  // Only the digest of the presented key is compared, so sending the stored hash itself as the key
  // fails.
  auto digest = proto::Sha256(*key);
  if (!digest.ok()) return digest.error();

  std::lock_guard lk(mu_);
  const SysTime now = now_();
  SweepLocked(now);
  auto it = pairings_.find(*id);
  if (it == pairings_.end()) return NotFound("nieznane parowanie");
  Pairing& p = it->second;
  // The checks run in this order: account, then expiry, then key. A phone of another account
  // therefore hears forbidden even when the offer has expired.
  if (p.account != phone.account) return Forbidden("telefon i komputer należą do różnych kont");
  if (now >= p.expires) return Fail(410, "pairing_expired", "parowanie wygasło");
  const std::string_view want(reinterpret_cast<const char*>(p.secretHash.data()), p.secretHash.size());
  const std::string_view got(reinterpret_cast<const char*>(digest->data()), digest->size());
  if (!SameText(want, got)) return Fail(403, "invalid_claim", "klucz parowania się nie zgadza");
  // A claimed offer answers again only the phone that claimed it, and only while its link still
  // exists.
  if (p.phone) {
    auto l = p.link ? links_.find(*p.link) : links_.end();
    if (*p.phone != phone.id || l == links_.end()) {
      return Fail(409, "pairing_taken", "to parowanie odebrał już inny telefon");
    }
    // notify is true while the link is pending, so an already active link is returned without
    // announcing it again.
    return Claimed{l->second, !l->second.active};
  }
  LinkInfo link;
  link.id = core::UUID::New();
  link.pc = p.pc;
  link.phone = phone.id;
  link.pairing = p.id;
  link.created = now;
  p.phone = phone.id;
  p.link = link.id;
  links_[link.id] = link;
  return Claimed{link, true};
}

core::Result<LinkInfo*> Links::PartyLinkLocked(const Device& caller, std::string_view linkID) {
  auto id = CanonicalID(linkID);
  if (!id) return LinkNotFound();
  auto it = links_.find(*id);
  // A stranger learns nothing about whether the link exists.
  if (it == links_.end() || !it->second.Has(caller.id)) return LinkNotFound();
  return &it->second;
}

core::Result<std::string> Links::Challenge(const Device& caller, std::string_view linkID) {
  std::lock_guard lk(mu_);
  const SysTime now = now_();
  SweepLocked(now);
  auto link = PartyLinkLocked(caller, linkID);
  if (!link.ok()) return link.error();
  LinkInfo& l = **link;
  // Both parties pass PartyLinkLocked, but only the computer may ask for a nonce, so a phone hears
  // forbidden rather than not_found.
  if (caller.id != l.pc) return Forbidden("powiązanie zatwierdza komputer");
  if (l.active) return Fail(409, "link_not_pending", "powiązanie jest już aktywne");
  return approvals_.Issue(ApprovalSubject(l.id, l.pc), now, kNonceLifetime);
}

core::Result<LinkInfo> Links::Approve(const Device& caller, std::string_view linkID, std::string_view nonce,
                                      std::string_view sig) {
  // The signature must decode to 64 bytes before the lock is taken.
  auto sigBytes = DecodeBytes("sig", sig, 64);
  if (!sigBytes.ok()) return sigBytes.error();
  std::lock_guard lk(mu_);
  const SysTime now = now_();
  SweepLocked(now);
  auto link = PartyLinkLocked(caller, linkID);
  if (!link.ok()) return link.error();
  LinkInfo& l = **link;
  if (caller.id != l.pc) return Forbidden("powiązanie zatwierdza komputer");
  if (l.active) return Fail(409, "link_not_pending", "powiązanie jest już aktywne");
  // Take spends the nonce before the signature is checked, so a request with a bad signature still
  // uses its nonce up.
  if (!approvals_.Take(ApprovalSubject(l.id, l.pc), nonce, now)) {
    return Fail(403, "invalid_nonce", "nieznany, zużyty lub wygasły nonce");
  }
  // This reads the device store while holding mu_, which keeps the lock order of Links before
  // Devices.
  const auto phone = devices_.Get(l.phone);
  auto n = proto::UnB64(nonce);
  if (!phone || !n.ok()) return Fail(403, "invalid_signature", "podpis zatwierdzenia jest nieprawidłowy");
  // The signed message binds the link, its pairing, the phone's signing key and the decoded nonce.
  // A signature made over another phone's key therefore fails.
  const core::Bytes msg = cloud::ApproveSigMsg(l.id, l.pairing, phone->signKey, *n);
  if (!VerifySig(caller.signKey, *sigBytes, msg)) {
    return Fail(403, "invalid_signature", "podpis zatwierdzenia jest nieprawidłowy");
  }
  l.active = true;
  // The loop below skips this link by its id, and this copy is what is returned.
  const LinkInfo done = l;
  // One link per phone and computer: the approved one replaces any earlier.
  for (auto it = links_.begin(); it != links_.end();) {
    // Pending and active links of the same computer and phone are both removed; for example, an
    // older active link gives way to a fresh approval.
    const bool same = it->first != done.id && it->second.Has(done.pc) && it->second.Has(done.phone);
    it = same ? links_.erase(it) : std::next(it);
  }
  return done;
}

core::Result<LinkInfo> Links::Delete(const Device& caller, std::string_view linkID) {
  std::lock_guard lk(mu_);
  SweepLocked(now_());
  auto link = PartyLinkLocked(caller, linkID);
  if (!link.ok()) return link.error();
  // The link is copied before erase, since the pointer from PartyLinkLocked refers into the map
  // entry that erase destroys.
  const LinkInfo gone = **link;
  links_.erase(gone.id);
  return gone;
}

std::vector<LinkInfo> Links::Of(const core::UUID& device) {
  std::lock_guard lk(mu_);
  SweepLocked(now_());
  std::vector<LinkInfo> out;
  for (const auto& [id, l] : links_) {
    if (l.Has(device)) out.push_back(l);
  }
  return out;
}

std::optional<core::UUID> Links::Between(const core::UUID& from, const core::UUID& to,
                                         const std::optional<core::UUID>& link, bool activeOnly) {
  std::lock_guard lk(mu_);
  SweepLocked(now_());
  auto joins = [&](const LinkInfo& l) {
    // A device is never linked to itself, and activeOnly excludes pending links.
    return from != to && l.Has(from) && l.Has(to) && (l.active || !activeOnly);
  };
  if (link) {
    auto it = links_.find(*link);
    // A named link that does not join the two devices yields nothing, with no fallback search over
    // the other links.
    if (it == links_.end() || !joins(it->second)) return std::nullopt;
    return it->first;
  }
  std::optional<core::UUID> active;
  for (const auto& [id, l] : links_) {
    if (!joins(l)) continue;
    // A pending link wins at once; otherwise the last joining active link in map order is
    // returned.
    if (!l.active) return id;
    active = id;
  }
  return active;
}

std::vector<LinkInfo> Links::Export() {
  std::lock_guard lk(mu_);
  SweepLocked(now_());
  std::vector<LinkInfo> out;
  for (const auto& [id, l] : links_) out.push_back(l);
  return out;
}

void Links::Import(const std::vector<LinkInfo>& links) {
  std::lock_guard lk(mu_);
  // Offers and outstanding nonces do not survive this call, and the nonce book is rebuilt with its
  // per-link limit.
  pairings_.clear();
  links_.clear();
  approvals_ = NonceBook(kApprovalNoncesPerLink);
  for (const LinkInfo& l : links) links_[l.id] = l;
}

}  // namespace qmh::clouddev
