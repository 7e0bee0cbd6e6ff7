/*
 * Keeps registered devices, their challenge nonces and their bearer tokens, all behind mu_.
 * Register checks the wire keys and the name and stores a Device with its decoded signing key.
 * Challenge issues a nonce through NonceBook. Token spends that nonce, checks an Ed25519 detached
 * signature over cloud::AuthSigMsg(id, nonce bytes) and stores a token under TokenKey. ByToken
 * resolves a presented token back to its Device. Export and Import snapshot the devices and live
 * tokens; nonces are never saved.
 */
#include "devices.h"

#include <sodium.h>

#include <fmt/format.h>

#include "checks.h"
#include "cloud/keys.h"
#include "failure.h"
#include "proto/proto.h"
#include "tokens.h"

namespace qmh::clouddev {

// Sweeps expired nonces, counts the subject's live ones and, at the perSubject_ cap, evicts the
// one with the lowest seq before adding a fresh one. With a cap of 3 and live seqs 4, 7 and 9, seq
// 4 goes.
std::string NonceBook::Issue(const std::string& subject, SysTime now, std::chrono::nanoseconds life) {
  std::size_t mine = 0;
  auto oldest = byNonce_.end();
  for (auto it = byNonce_.begin(); it != byNonce_.end();) {
    if (it->second.expires <= now) {
      // erase returns the next iterator, so the sweep can continue over the map while removing
      // entries.
      it = byNonce_.erase(it);
      continue;
    }
    if (it->second.subject == subject) {
      ++mine;
      if (oldest == byNonce_.end() || it->second.seq < oldest->second.seq) oldest = it;
    }
    ++it;
  }
  if (mine >= perSubject_ && oldest != byNonce_.end()) byNonce_.erase(oldest);
  std::string nonce = RandomToken(32);
  // seq_ grows with every issue, which orders nonces even when they share the same `now`.
  byNonce_[nonce] = Entry{subject, now + std::chrono::duration_cast<SysTime::duration>(life), ++seq_};
  return nonce;
}

// Succeeds only for the subject the nonce was issued to and strictly before its expiry. The entry
// is removed in every case, so each nonce can be tried only once.
bool NonceBook::Take(const std::string& subject, std::string_view nonce, SysTime now) {
  auto it = byNonce_.find(std::string(nonce));
  if (it == byNonce_.end()) return false;
  const bool ok = it->second.subject == subject && now < it->second.expires;
  // A nonce shown for another subject is spent too: it has been seen outside.
  byNonce_.erase(it);
  return ok;
}

// Decodes Base64 and requires exactly `size` bytes. Both errors name the member.
core::Result<core::Bytes> DecodeBytes(std::string_view member, std::string_view text, std::size_t size) {
  auto b = proto::UnB64(text);
  if (!b.ok()) return BadRequest(fmt::format("\"{}\": {}", member, b.error().text()));
  if (b->size() != size) return BadRequest(fmt::format("\"{}\": {} bajtów zamiast {}", member, b->size(), size));
  return b;
}

std::optional<core::UUID> CanonicalID(std::string_view text) {
  auto u = core::UUID::Parse(text);
  // Text that parses but differs from UUID::String of the result is refused. Each id therefore has
  // one accepted spelling, matching the nonce subjects keyed by id->String().
  if (!u.ok() || u->String() != text) return std::nullopt;
  return *u;
}

bool VerifySig(const core::Bytes& pub, const core::Bytes& sig, const core::Bytes& msg) {
  // Wrong key or signature lengths are refused before libsodium is touched. sodium_init may be
  // called repeatedly and is negative only on failure.
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

Devices::Devices(DevicesOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = SystemNow();
}

core::Result<core::UUID> Devices::Register(const core::UUID& account, std::string_view kind, std::string_view name,
                                           std::string_view signPub, std::string_view dhPub,
                                           std::string_view dhSig) {
  // The keys and name are checked before the lock is taken. The lock guards only the clock read
  // and the insert.
  auto keys = cloud::VerifyWireKeys(signPub, dhPub, dhSig);
  if (!keys.ok()) return Fail(400, "invalid_keys", keys.error().text());
  auto clean = CleanName(name);
  if (!clean) return Fail(400, "invalid_name", "nazwa urządzenia: od 1 do 40 znaków");
  Device d;
  d.id = core::UUID::New();
  d.account = account;
  d.kind = std::string(kind);
  d.name = std::move(*clean);
  d.signPub = std::string(signPub);
  d.dhPub = std::string(dhPub);
  d.dhSig = std::string(dhSig);
  // Only the decoded signing key is used later, by Token. The wire texts are kept as received.
  d.signKey = std::move(keys->signPub);
  std::lock_guard lk(mu_);
  d.created = opts_.now();
  const core::UUID id = d.id;
  devices_[id] = std::move(d);
  return id;
}

core::Error Devices::Rename(const Device& caller, std::string_view target, std::string_view name) {
  auto id = CanonicalID(target);
  // An unparsable target is refused the same way as another device's id.
  if (!id || *id != caller.id) return Forbidden("urządzenie może zmienić tylko własną nazwę");
  auto clean = CleanName(name);
  if (!clean) return Fail(400, "invalid_name", "nazwa urządzenia: od 1 do 40 znaków");
  std::lock_guard lk(mu_);
  auto it = devices_.find(*id);
  if (it == devices_.end()) return NotFound("nieznane urządzenie");
  it->second.name = std::move(*clean);
  return {};
}

std::optional<Device> Devices::Get(const core::UUID& id) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<Device> Devices::OfAccount(const core::UUID& account) const {
  std::lock_guard lk(mu_);
  std::vector<Device> out;
  for (const auto& [id, d] : devices_) {
    if (d.account == account) out.push_back(d);
  }
  return out;
}

core::Result<std::string> Devices::Challenge(std::string_view deviceID) {
  auto id = CanonicalID(deviceID);
  if (!id) return BadRequest("\"device_id\": to nie jest UUID");
  std::lock_guard lk(mu_);
  if (devices_.find(*id) == devices_.end()) return NotFound("nieznane urządzenie");
  // The nonce's subject is the canonical id string, the same one Token passes to Take.
  return nonces_.Issue(id->String(), opts_.now(), kNonceLifetime);
}

core::Result<DeviceToken> Devices::Token(std::string_view deviceID, std::string_view nonce, std::string_view sig) {
  auto id = CanonicalID(deviceID);
  if (!id) return BadRequest("\"device_id\": to nie jest UUID");
  // The signature is decoded and size-checked before the lock. A malformed signature never spends
  // a nonce.
  auto sigBytes = DecodeBytes("sig", sig, crypto_sign_BYTES);
  if (!sigBytes.ok()) return sigBytes.error();
  std::lock_guard lk(mu_);
  const SysTime now = opts_.now();
  auto dev = devices_.find(*id);
  if (dev == devices_.end()) return NotFound("nieznane urządzenie");
  // The nonce is spent before the signature is checked, so a bad signature still uses it up and
  // the client must ask for a new challenge.
  if (!nonces_.Take(id->String(), nonce, now)) {
    return Fail(401, "invalid_nonce", "nieznany, zużyty lub wygasły nonce");
  }
  // The nonce was issued by us as Base64url of 32 bytes, so it decodes.
  auto n = proto::UnB64(nonce);
  if (!n.ok() || !VerifySig(dev->second.signKey, *sigBytes, cloud::AuthSigMsg(*id, *n))) {
    return Fail(401, "invalid_signature", "podpis wyzwania jest nieprawidłowy");
  }
  // Expired tokens are swept only here, when a new one is issued.
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    it = it->second.expires <= now ? tokens_.erase(it) : std::next(it);
  }
  // The expiry is fixed at issue, so SetTokenTTL affects only tokens issued afterwards.
  DeviceToken t{RandomToken(), now + std::chrono::duration_cast<SysTime::duration>(opts_.tokenTTL)};
  // Only TokenKey of the token is stored; the token text itself goes back to the caller alone.
  // ByToken applies TokenKey to the presented token in the same way.
  tokens_[TokenKey(t.token)] = TokenEntry{*id, t.expires};
  return t;
}

core::Result<Device> Devices::ByToken(std::string_view token) const {
  if (token.empty()) return Unauthorized("brak tokenu urządzenia");
  std::lock_guard lk(mu_);
  auto it = tokens_.find(TokenKey(token));
  // Expiry is checked again at lookup, because tokens left between sweeps may be stale.
  if (it == tokens_.end() || it->second.expires <= opts_.now()) {
    return Unauthorized("nieznany lub wygasły token urządzenia");
  }
  auto d = devices_.find(it->second.device);
  // A token can outlive its device, for example after an Import that no longer lists the device.
  if (d == devices_.end()) return Unauthorized("nieznane urządzenie");
  return d->second;
}

void Devices::SetTokenTTL(std::chrono::nanoseconds ttl) {
  std::lock_guard lk(mu_);
  opts_.tokenTTL = ttl;
}

std::chrono::nanoseconds Devices::TokenTTL() const {
  std::lock_guard lk(mu_);
  return opts_.tokenTTL;
}

// Drops every token. Devices and nonces stay.
void Devices::ExpireTokens() {
  std::lock_guard lk(mu_);
  tokens_.clear();
}

DevicesState Devices::Export() const {
  std::lock_guard lk(mu_);
  const SysTime now = opts_.now();
  DevicesState out;
  for (const auto& [id, d] : devices_) out.devices.push_back(d);
  for (const auto& [key, t] : tokens_) {
    // Expired tokens are left out of the snapshot, and nonces are not exported.
    if (t.expires > now) out.tokens.push_back(SavedToken{key, t.device, t.expires});
  }
  return out;
}

void Devices::Import(const DevicesState& s) {
  std::lock_guard lk(mu_);
  devices_.clear();
  tokens_.clear();
  // The nonce book is rebuilt empty, so challenges issued before an Import can no longer be spent.
  nonces_ = NonceBook(kNoncesPerDevice);
  for (const Device& d : s.devices) devices_[d.id] = d;
  for (const SavedToken& t : s.tokens) tokens_[t.tokenKey] = TokenEntry{t.device, t.expires};
}

}  // namespace qmh::clouddev
