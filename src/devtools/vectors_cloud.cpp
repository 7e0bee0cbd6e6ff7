// Known-answer checks of the cloud client's keys and challenge signatures: every byte
// signed, every signature, public key and request body, and the inputs to refuse.
#include <sodium.h>

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cloud/keys.h"
#include "core/uuid.h"
#include "devtools/vectors.h"
#include "proto/proto.h"

namespace qmh::devtools {

namespace {

using core::Bytes;
using core::Json;

// Collects the first mismatch of one case.
class Check {
 public:
  // Only the first mismatch is kept; later checks in the same case do nothing, so the order of
  // checks decides what is reported.
  void Equal(const std::string& what, const std::string& got, const std::string& want) {
    if (failure_.empty() && got != want) failure_ = fmt::format("{}: got {}, want {}", what, got, want);
  }
  // got is written as lowercase hex and compared as text, so the expected hex must also be
  // lowercase.
  void SameBytes(const std::string& what, const core::Bytes& got, const std::string& wantHex) {
    Equal(what, ToHex(got), wantHex);
  }
  // Same members and values, whatever their order.
  void SameObject(const std::string& what, const Json& got, const Json& want) {
    // Both sides are re-parsed into plain nlohmann::json, whose objects are ordered by key, so
    // member order never matters.
    if (failure_.empty() && nlohmann::json::parse(got.dump()) != nlohmann::json::parse(want.dump())) {
      failure_ = fmt::format("{}: got {}, want {}", what, got.dump(), want.dump());
    }
  }
  void Ok(const std::string& what, const core::Error& err) {
    // A set Error means failure; an empty Error passes.
    if (failure_.empty() && err) failure_ = fmt::format("{}: {}", what, err.text());
  }
  void Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
  }
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
};

// Runs one case; anything thrown (bad hex, a missing member) is the case's failure.
CaseResult Run(std::string name, const std::function<void(Check&)>& body) {
  // One Check per case, so each case reports its own first failure.
  Check c;
  try {
    body(c);
  } catch (const std::exception& e) {
    // Fail records nothing when an earlier check already failed, so that mismatch is reported
    // instead of the exception.
    c.Fail(std::string("malformed case: ") + e.what());
  }
  return {std::move(name), c.failure()};
}

// at throws when the member is missing and get throws when it is not a string; Run reports either
// as a malformed case.
std::string Str(const Json& j, const char* key) { return j.at(key).get<std::string>(); }

core::UUID ParseUUID(const Json& j, const char* key) {
  auto u = core::UUID::Parse(Str(j, key));
  // A bad UUID becomes an exception, so Run reports the case as malformed.
  if (!u.ok()) throw std::invalid_argument(std::string(key) + ": " + u.error().text());
  return *u;
}

// The 64-byte signing key of a seed; its public half is checked against "sign_pub".
Bytes SigningKey(Check& c, const Json& cs) {
  // libsodium derives the keys from the seed. Its 64-byte secret key is the seed followed by the
  // public key, which checkSignedChallenge relies on.
  const Bytes seed = Hex(Str(cs, "ed25519_seed"));
  if (seed.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("ed25519_seed: not 32 bytes");
  Bytes pub(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  c.SameBytes("sign_pub", pub, Str(cs, "sign_pub"));
  return sk;
}

bool VerifySig(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  // Sizes are checked first, because crypto_sign_verify_detached reads fixed-length key and
  // signature buffers.
  return sig.size() == crypto_sign_BYTES && pub.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

// For example, topic dh_sig with "who":"phone" gives "dh_sig/phone"; without a usable key member,
// case 3 gives "dh_sig/3".
std::string CaseName(const std::string& topic, const Json& cs, std::size_t i, const char* key = nullptr) {
  if (key != nullptr && cs.is_object() && cs.contains(key) && cs.at(key).is_string()) {
    return fmt::format("{}/{}", topic, cs.at(key).get<std::string>());
  }
  return fmt::format("{}/{}", topic, i);
}

const Json& Cases(const Json& doc, const char* key) {
  // A missing or non-array member yields an empty list, so the case loops run zero times.
  static const Json kEmpty = Json::array();
  return doc.is_object() && doc.contains(key) && doc.at(key).is_array() ? doc.at(key) : kEmpty;
}

}  // namespace

std::vector<CaseResult> CheckDHSig(const Json& doc) {
  std::vector<CaseResult> out;
  // sodium_init returns a negative value only on failure; repeated calls are allowed.
  if (sodium_init() < 0) return {{"dh_sig", "libsodium failed to start"}};
  const Json& cases = Cases(doc, "cases");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& cs = cases[i];
    // Run calls the lambda at once, so the references it captures still refer to this iteration's
    // case.
    out.push_back(Run(CaseName("dh_sig", cs, i, "who"), [&](Check& c) {
      const Bytes sk = SigningKey(c, cs);
      const Bytes dhPriv = Hex(Str(cs, "x25519_private"));
      if (dhPriv.size() != crypto_scalarmult_SCALARBYTES) throw std::invalid_argument("x25519_private: not 32 bytes");
      Bytes dhPub(crypto_scalarmult_BYTES);
      // A failure here is recorded, and the comparison on the next line proceeds anyway.
      if (crypto_scalarmult_base(dhPub.data(), dhPriv.data()) != 0) c.Fail("X25519 public key failed");
      c.SameBytes("dh_pub", dhPub, Str(cs, "dh_pub"));
      c.SameBytes("signed_msg", cloud::DHSigMsg(dhPub), Str(cs, "signed_msg"));
      // The client's Keys must report the same signing public key that the seed produced.
      const cloud::Keys keys{core::SecretBytes(sk), dhPub};
      c.SameBytes("SignPub", keys.SignPub(), Str(cs, "sign_pub"));
      auto wire = keys.wire();
      c.Ok("wire", wire.error());
      // Without the wire form there is nothing further to compare.
      if (!wire.ok()) return;
      // The whole published object must match the vector, in any member order.
      c.SameObject("wire", *wire, cs.at("wire"));
      auto sig = proto::UnB64(Str(*wire, "dh_sig"));
      c.Ok("dh_sig", sig.error());
      if (sig.ok()) c.SameBytes("dh_sig", *sig, Str(cs, "dh_sig"));
      const Json& w = cs.at("wire");
      // The vector's own published keys must pass the client's verification.
      c.Ok("published keys", cloud::VerifyWireKeys(Str(w, "sign_pub"), Str(w, "dh_pub"), Str(w, "dh_sig")).error());
    }));
  }
  if (doc.contains("link_pending_data")) {
    out.push_back(Run("dh_sig/link_pending_data", [&](Check& c) {
      const Json& d = doc.at("link_pending_data");
      // The return value is unused; an unparsable pairing_id throws and fails the case.
      ParseUUID(d, "pairing_id");
      c.Ok("phone keys", cloud::VerifyWireKeys(Str(d, "sign_pub"), Str(d, "dh_pub"), Str(d, "dh_sig")).error());
    }));
  }
  const Json& rejects = Cases(doc, "reject");
  for (std::size_t i = 0; i < rejects.size(); ++i) {
    const Json& cs = rejects[i];
    out.push_back(Run(fmt::format("dh_sig/reject/{}", i), [&](Check& c) {
      const Json& w = cs.at("wire");
      // A reject case passes only when verification refuses the keys.
      if (cloud::VerifyWireKeys(Str(w, "sign_pub"), Str(w, "dh_pub"), Str(w, "dh_sig")).ok()) {
        c.Fail("accepted keys that must be refused (" + (cs.contains("why") ? Str(cs, "why") : "") + ")");
      }
    }));
  }
  return out;
}

namespace {

using MessageFn = std::function<Bytes(const Bytes& nonce)>;
using BodyFn = std::function<core::Result<Json>(const Bytes& signPriv, const std::string& nonceText)>;

// What both signed challenges share: the nonce as received, the signed message of
// `fixedLen` + nonce bytes, the request body and a signature that verifies.
void checkSignedChallenge(Check& c, const Json& cs, const Bytes& sk, std::size_t fixedLen, const MessageFn& message,
                          const BodyFn& makeBody) {
  // The second half of the 64-byte libsodium secret key is the public key.
  const Bytes pub(sk.begin() + 32, sk.end());
  // The body builder receives the nonce text as received, not a re-encoding of the decoded bytes.
  const std::string nonceText = Str(cs, "nonce");
  auto nonce = proto::UnB64(nonceText);
  c.Ok("nonce", nonce.error());
  if (!nonce.ok()) return;
  c.SameBytes("nonce_bytes", *nonce, Str(cs, "nonce_bytes"));
  const Bytes msg = message(*nonce);
  c.SameBytes("signed_msg", msg, Str(cs, "signed_msg"));
  // The length is checked independently of the expected hex; with fixedLen 36, for example, a
  // 16-byte nonce must give 52 bytes.
  if (msg.size() != fixedLen + nonce->size()) c.Fail(fmt::format("signed_msg: {} bytes", msg.size()));
  auto body = makeBody(sk, nonceText);
  c.Ok("body", body.error());
  if (!body.ok()) return;
  c.SameObject("body", *body, cs.at("body"));
  auto sig = proto::UnB64(Str(*body, "sig"));
  c.Ok("sig", sig.error());
  if (!sig.ok()) return;
  c.SameBytes("sig", *sig, Str(cs, "sig"));
  // The vector's own message and signature must verify, so a vector that is wrong in itself fails
  // too.
  if (!VerifySig(pub, Hex(Str(cs, "signed_msg")), Hex(Str(cs, "sig")))) c.Fail("sig does not verify");
}

// Every nonce under "reject" must be refused before anything is signed.
void checkRefusedNonces(const Json& doc, const std::string& topic,
                        const std::function<bool(const Bytes& signPriv, const Bytes& signPub, const std::string&)>& signs,
                        std::vector<CaseResult>& out) {
  const Json& rejects = Cases(doc, "reject");
  for (std::size_t i = 0; i < rejects.size(); ++i) {
    const Json& cs = rejects[i];
    out.push_back(Run(fmt::format("{}/reject/{}", topic, i), [&](Check& c) {
      // A fresh random key pair for each case, so refusal can depend only on the nonce.
      Bytes pub(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
      crypto_sign_keypair(pub.data(), sk.data());
      // signs reports whether a body was built; the case passes only when the builder refused the
      // nonce.
      if (signs(sk, pub, Str(cs, "nonce"))) {
        c.Fail("signed a nonce that must be refused (" + (cs.contains("why") ? Str(cs, "why") : "") + ")");
      }
    }));
  }
}

}  // namespace

std::vector<CaseResult> CheckDeviceTokenSig(const Json& doc) {
  std::vector<CaseResult> out;
  if (sodium_init() < 0) return {{"device_token_sig", "libsodium failed to start"}};
  const Json& cases = Cases(doc, "cases");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& cs = cases[i];
    out.push_back(Run(CaseName("device_token_sig", cs, i), [&](Check& c) {
      const Bytes sk = SigningKey(c, cs);
      const core::UUID device = ParseUUID(cs, "device_id");
      // The device token message has 36 fixed bytes before the nonce.
      checkSignedChallenge(
          c, cs, sk, 36, [&](const Bytes& nonce) { return cloud::AuthSigMsg(device, nonce); },
          [&](const Bytes& key, const std::string& nonce) { return cloud::TokenRequestBody(key, device, nonce); });
    }));
  }
  checkRefusedNonces(
      doc, "device_token_sig",
      [](const Bytes& sk, const Bytes&, const std::string& nonce) {
        // A random device ID, since only the nonce should decide refusal.
        return cloud::TokenRequestBody(sk, core::UUID::New(), nonce).ok();
      },
      out);
  return out;
}

std::vector<CaseResult> CheckApproveSig(const Json& doc) {
  std::vector<CaseResult> out;
  if (sodium_init() < 0) return {{"approve_sig", "libsodium failed to start"}};
  const Json& cases = Cases(doc, "cases");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& cs = cases[i];
    out.push_back(Run(CaseName("approve_sig", cs, i), [&](Check& c) {
      const Bytes sk = SigningKey(c, cs);
      const core::UUID link = ParseUUID(cs, "link_id");
      const core::UUID pairing = ParseUUID(cs, "pairing_id");
      const Bytes phone = Hex(Str(cs, "phone_sign_pub"));
      // The approval message has 95 fixed bytes before the nonce.
      checkSignedChallenge(
          c, cs, sk, 95, [&](const Bytes& nonce) { return cloud::ApproveSigMsg(link, pairing, phone, nonce); },
          [&](const Bytes& key, const std::string& nonce) {
            return cloud::ApproveRequestBody(key, link, pairing, phone, nonce);
          });
    }));
  }
  checkRefusedNonces(
      doc, "approve_sig",
      [](const Bytes& sk, const Bytes& pub, const std::string& nonce) {
        // Random link and pairing IDs, with the fresh public key standing as the phone key; only
        // the nonce should matter.
        return cloud::ApproveRequestBody(sk, core::UUID::New(), core::UUID::New(), pub, nonce).ok();
      },
      out);
  return out;
}

}  // namespace qmh::devtools
