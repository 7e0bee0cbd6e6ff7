/*
 * Runs both sides of a CPace pairing and adds key confirmation in both directions. A PakeContext
 * feeds two things: the CPace info (party IDs taken from the two signing keys, associated data
 * from the pairing and link IDs) and the role-specific confirmation messages. The computer
 * validates the context, answers through cpace::Respond, and Finish attaches its confirmation to
 * the session key. The phone starts a cpace::Initiator; its Finish derives the key from B, checks
 * the computer's confirmation, and only then makes its own. Each confirmation is an HMAC, keyed by
 * an HKDF-derived confirmation key, and is compared with ConstantTimeEqual.
 */
#include "proto/pake.h"

#include <sodium.h>

#include <string>

#include "proto/kdf.h"
#include "proto/proto.h"

namespace qmh::proto {

const core::Error kBadSignKey = core::Error::New("pake: signing public key must be 32 bytes");
const core::Error kConfirmMismatch = core::Error::New("pake: the computer's confirmation does not match");

namespace {

constexpr std::string_view kConfirmInfo = "qmh-pake-v1-confirm";

// Views a string's characters as bytes without copying. The view is valid only as long as the
// string, which for kConfirmInfo is the whole program.
std::span<const uint8_t> Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Confirm reads r.sessionKey before that key is moved into PCPake, so the key must still be in r
// at that point. On failure only the error returns, and no key leaves this function.
core::Result<PCResponse> Finish(cpace::Response r, const PakeContext& c) {
  auto conf = Confirm(View(r.sessionKey), kRolePC, c);
  if (!conf.ok()) return conf.error();
  return PCResponse{PCPake{c, std::move(r.sessionKey)}, std::move(r.message), std::move(conf).value()};
}

}  // namespace

// The phone is CPace party A and the computer party B. Both IDs are the Base64url text of the
// signing keys.
cpace::Info PakeContext::info() const {
  return cpace::Info{B64(PhoneSignPub), B64(PCSignPub),
                     SigMsg("qmh-pake-v1", {std::span<const uint8_t>(PairingID.bytes),
                                            std::span<const uint8_t>(LinkID.bytes)})};
}

// Only the key lengths are checked. An empty Error means success, and callers test it with if
// (auto err = ...).
core::Error PakeContext::Validate() const {
  if (PhoneSignPub.size() != kSignPubSize || PCSignPub.size() != kSignPubSize) return kBadSignKey;
  return {};
}

// Unequal lengths return at once, so only the length shows in the timing, never where the contents
// differ. Empty spans return before sodium_memcmp is reached.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<core::SecretBytes> ConfirmKey(std::span<const uint8_t> sessionKey) {
  // Uses an empty salt and the fixed info label, and asks for 32 bytes, the size of every
  // confirmation key.
  return HkdfSha256(sessionKey, {}, Text(kConfirmInfo), 32);
}

core::Bytes ConfirmMessage(std::string_view role, const PakeContext& c) {
  // The role goes into the label, so the pc and phone messages differ. The keys always come phone
  // first, then computer, whichever side computes the message.
  return SigMsg(std::string("qmh-pake-v1-").append(role),
                {c.PhoneSignPub, c.PCSignPub, std::span<const uint8_t>(c.PairingID.bytes),
                 std::span<const uint8_t>(c.LinkID.bytes)});
}

core::Result<core::Bytes> Confirm(std::span<const uint8_t> sessionKey, std::string_view role, const PakeContext& c) {
  auto ck = ConfirmKey(sessionKey);
  // Errors are wrapped with the name of the step that failed.
  if (!ck.ok()) return core::Error::Wrap("pake: confirmation key", ck.error());
  auto mac = HmacSha256(View(*ck), ConfirmMessage(role, c));
  if (!mac.ok()) return core::Error::Wrap("pake: confirmation", mac.error());
  // A confirmation goes on the wire; it is no secret.
  return mac->bytes();
}

bool PCPake::PCVerify(std::span<const uint8_t> phoneConfirm) const {
  // Any length other than 32 is refused before any key work. Otherwise the phone's expected
  // confirmation is rebuilt from the stored key on each call.
  if (phoneConfirm.size() != kConfirmSize) return false;
  auto want = Confirm(View(key), kRolePhone, c);
  // A failure to compute the expected value also counts as a refusal.
  return want.ok() && ConstantTimeEqual(*want, phoneConfirm);
}

// Both overloads validate the context first and end in Finish. They differ only in where yb's
// randomness comes from.
core::Result<PCResponse> PCRespond(std::span<const uint8_t> pakePassword, std::span<const uint8_t> a,
                                   const PakeContext& c) {
  if (auto err = c.Validate()) return err;
  auto r = cpace::Respond(pakePassword, a, c.info());
  if (!r.ok()) return r.error();
  return Finish(std::move(r).value(), c);
}

core::Result<PCResponse> PCRespond(std::span<const uint8_t> pakePassword, std::span<const uint8_t> a,
                                   const PakeContext& c,
                                   std::span<const uint8_t, cpace::kScalarRandomSize> ybRandom) {
  if (auto err = c.Validate()) return err;
  auto r = cpace::Respond(pakePassword, a, c.info(), ybRandom);
  if (!r.ok()) return r.error();
  return Finish(std::move(r).value(), c);
}

// The context is validated before CPace starts, so a bad key length fails here rather than later
// in the exchange.
core::Result<PhonePake> PhonePake::Start(std::span<const uint8_t> pakePassword, const PakeContext& c) {
  if (auto err = c.Validate()) return err;
  auto init = cpace::Initiator::Start(pakePassword, c.info());
  if (!init.ok()) return init.error();
  return PhonePake(c, std::move(init).value());
}

core::Result<PhonePake> PhonePake::Start(std::span<const uint8_t> pakePassword, const PakeContext& c,
                                         std::span<const uint8_t, cpace::kSaltSize> salt,
                                         std::span<const uint8_t, cpace::kScalarRandomSize> yaRandom) {
  if (auto err = c.Validate()) return err;
  auto init = cpace::Initiator::Start(pakePassword, c.info(), salt, yaRandom);
  if (!init.ok()) return init.error();
  return PhonePake(c, std::move(init).value());
}

// Skips the confirmation check. The tests use it to show that the computer still refuses a phone
// that went on anyway.
core::Result<core::SecretBytes> PhonePake::SessionKey(std::span<const uint8_t> b) const { return init_.Finish(b); }

// The computer's confirmation is checked before the phone makes its own. A phone whose key differs
// gets kConfirmMismatch and never produces a confirmation from this method.
core::Result<PhoneSession> PhonePake::Finish(std::span<const uint8_t> b, std::span<const uint8_t> pcConfirm) const {
  auto key = init_.Finish(b);
  if (!key.ok()) return key.error();
  auto want = Confirm(View(*key), kRolePC, c_);
  if (!want.ok()) return want.error();
  if (!ConstantTimeEqual(*want, pcConfirm)) return kConfirmMismatch;
  auto mine = Confirm(View(*key), kRolePhone, c_);
  if (!mine.ok()) return mine.error();
  return PhoneSession{std::move(key).value(), std::move(mine).value()};
}

}  // namespace qmh::proto
