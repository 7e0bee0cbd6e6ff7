// Known-answer checks of the pairing cryptography: framing, Base64url, the pairing
// secrets, the QR text, the CPace exchange and the transfer prologue.
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "devtools/vectors.h"
#include "proto/cpace.h"
#include "proto/kdf.h"
#include "proto/pake.h"
#include "proto/proto.h"
#include "proto/qr.h"
#include "proto/secrets.h"

namespace qmh::devtools {

namespace {

using core::Bytes;
using core::Json;

// Runs one case; an exception (a malformed case) becomes its failure.
CaseResult Run(std::string name, const std::function<std::string()>& check) {
  // The catch-all also turns throws that are not std::exception into a failure. An empty failure
  // means the case passed.
  CaseResult r{std::move(name), ""};
  try {
    r.failure = check();
  } catch (const std::exception& e) {
    r.failure = std::string("malformed case: ") + e.what();
  } catch (...) {
    r.failure = "malformed case";
  }
  return r;
}

// Throws if the member is missing or is not a string. Run turns that into a malformed-case
// failure.
std::string Str(const Json& j, const char* key) { return j.at(key).get<std::string>(); }
Bytes HexOf(const Json& j, const char* key) { return Hex(Str(j, key)); }

core::UUID UUIDOf(const Json& j, const char* key) {
  auto u = core::UUID::Parse(Str(j, key));
  // A parse error is thrown rather than returned, so helpers can return a UUID directly and Run
  // still reports the error text.
  if (!u.ok()) throw std::invalid_argument(std::string(key) + ": " + u.error().text());
  return *u;
}

std::string CaseName(const Json& c, std::size_t index) {
  if (c.is_object() && c.contains("name") && c.at("name").is_string()) return c.at("name").get<std::string>();
  return std::to_string(index);
}

// Copies out the secret's bytes so they can be compared as hex text.
Bytes Raw(const core::SecretBytes& s) { return s.bytes(); }

// "" when equal, else a short reason naming the value.
std::string Compare(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return "";
  return what + ": got " + got + ", want " + want;
}

// The check compares text, so the vector's hex must be written exactly as ToHex writes it.
std::string CompareHex(const std::string& what, const Bytes& got, const std::string& wantHex) {
  return Compare(what, ToHex(got), wantHex);
}

// Runs every case of doc[member], named "<topic>/<case name or index>".
std::vector<CaseResult> EachCase(const Json& doc, const char* member, const std::string& topic,
                                 const std::function<std::string(const Json&)>& check) {
  std::vector<CaseResult> out;
  // A missing member throws out of EachCase itself, not into any single case's result.
  const Json& cases = doc.at(member);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& c = cases[i];
    // `c` is captured by reference. This is sound here because Run calls the check before the loop
    // moves on.
    out.push_back(Run(topic + "/" + CaseName(c, i), [&] { return check(c); }));
  }
  return out;
}

// Throws unless the buffer has exactly `n` bytes. Callers below use it only as a size guard and
// discard the returned span.
std::span<const uint8_t> Fixed(const Bytes& b, std::size_t n, const char* what) {
  if (b.size() != n) throw std::invalid_argument(std::string(what) + " must be " + std::to_string(n) + " bytes");
  return b;
}

}  // namespace

std::vector<CaseResult> CheckSigMsg(const Json& doc) {
  // Builds the signed message from a label and hex-decoded parts, then compares it with the
  // vector's hex.
  return EachCase(doc, "cases", "sigmsg", [](const Json& c) {
    std::vector<Bytes> parts;
    for (const auto& p : c.at("parts")) parts.push_back(Hex(p.get<std::string>()));
    return CompareHex("msg", proto::SigMsg(Str(c, "label"), parts), Str(c, "msg"));
  });
}

std::vector<CaseResult> CheckB64Url(const Json& doc) {
  // Each valid case is checked both ways: encoding must give the text, and decoding the text must
  // give the bytes back.
  auto out = EachCase(doc, "valid", "b64url/valid", [](const Json& c) {
    const Bytes bytes = HexOf(c, "bytes");
    const std::string text = Str(c, "text");
    if (auto e = Compare("encode", proto::B64(bytes), text); !e.empty()) return e;
    auto d = proto::UnB64(text);
    if (!d.ok()) return "decode: " + d.error().text();
    return CompareHex("decode", *d, ToHex(bytes));
  });
  auto bad = EachCase(doc, "invalid", "b64url/invalid", [](const Json& c) -> std::string {
    auto d = proto::UnB64(Str(c, "text"));
    // An invalid text passes only if decoding refuses it. On acceptance the failure quotes the
    // vector's "why" when one is given.
    if (d.ok()) return "accepted (" + (c.contains("why") ? Str(c, "why") : std::string("must fail")) + ")";
    return "";
  });
  out.insert(out.end(), bad.begin(), bad.end());
  return out;
}

std::vector<CaseResult> CheckPasswordSecret(const Json& doc) {
  std::vector<CaseResult> out;
  if (doc.contains("salt_label")) {
    // The salt label is checked only when the file gives one, as a separate result.
    out.push_back(Run("password_secret/salt_label", [&] {
      return Compare("salt label", std::string(proto::kPasswordSaltLabel), Str(doc, "salt_label"));
    }));
  }
  auto cases = EachCase(doc, "cases", "password_secret", [](const Json& c) -> std::string {
    const std::string password = Str(c, "password");
    if (c.contains("password_utf8")) {
      // The password's bytes are taken as they are, so this confirms that the JSON text decodes to
      // the listed UTF-8 bytes before they are used in the salt and secret.
      if (auto e = CompareHex("password bytes", Bytes(password.begin(), password.end()), Str(c, "password_utf8"));
          !e.empty()) {
        return e;
      }
    }
    const core::UUID device = UUIDOf(c, "device_id");
    if (c.contains("salt")) {
      if (auto e = CompareHex("salt", proto::PasswordSalt(device), Str(c, "salt")); !e.empty()) return e;
    }
    auto secret = proto::PasswordSecret(password, device);
    if (!secret.ok()) return secret.error().text();
    return CompareHex("secret", Raw(*secret), Str(c, "secret"));
  });
  out.insert(out.end(), cases.begin(), cases.end());
  return out;
}

std::vector<CaseResult> CheckClaimKey(const Json& doc) {
  // Follows one chain: the QR secret gives the claim key, its SHA-256 must match in both hex and
  // Base64url, and the PAKE password is derived from the password secret together with the QR
  // secret.
  return EachCase(doc, "cases", "claim_key", [](const Json& c) -> std::string {
    const Bytes qr = HexOf(c, "qr_secret");
    auto ck = proto::ClaimKey(qr);
    if (!ck.ok()) return ck.error().text();
    if (auto e = CompareHex("claim_key", Raw(*ck), Str(c, "claim_key")); !e.empty()) return e;
    auto hash = proto::Sha256(proto::View(*ck));
    if (!hash.ok()) return hash.error().text();
    if (auto e = CompareHex("secret_hash", *hash, Str(c, "secret_hash")); !e.empty()) return e;
    if (auto e = Compare("secret_hash_b64", proto::B64(*hash), Str(c, "secret_hash_b64")); !e.empty()) return e;
    auto pp = proto::PakePassword(HexOf(c, "password_secret"), qr);
    if (!pp.ok()) return pp.error().text();
    return CompareHex("pake_password", Raw(*pp), Str(c, "pake_password"));
  });
}

std::vector<CaseResult> CheckQRText(const Json& doc) {
  return EachCase(doc, "cases", "qr_text", [](const Json& c) {
    // The fields are listed in the order of QR's members, and the rendered string must match the
    // vector's text exactly.
    proto::QR q{Str(c, "origin"), UUIDOf(c, "pairing_id"), UUIDOf(c, "device_id"), HexOf(c, "secret"),
                HexOf(c, "pc_sign_pub")};
    return Compare("text", q.String(), Str(c, "text"));
  });
}

std::vector<CaseResult> CheckTransferPrologue(const Json& doc) {
  return EachCase(doc, "cases", "transfer_prologue", [](const Json& c) {
    // The prologue is built from the link id and both signing keys. The order in which the keys
    // are given matters to the result.
    return CompareHex("prologue",
                      proto::TransferPrologue(UUIDOf(c, "link_id"), HexOf(c, "pc_sign_pub"),
                                              HexOf(c, "phone_sign_pub")),
                      Str(c, "prologue"));
  });
}

// Produces results in stages: inputs, individual building blocks, the two sides run end to end,
// the Base64url step payloads, PCVerify cases and refused A messages. Every later lambda captures
// `ctx` and the input buffers by reference.
std::vector<CaseResult> CheckCPace(const Json& doc) {
  std::vector<CaseResult> out;
  const std::string t = "cpace/";

  // Inputs; a malformed file fails every value case through this one.
  proto::PakeContext ctx;
  Bytes password, salt, yaRandom, ybRandom;
  CaseResult inputs = Run(t + "inputs", [&] {
    const Json& in = doc.at("inputs");
    ctx.PhoneSignPub = HexOf(in, "phone_sign_pub");
    ctx.PCSignPub = HexOf(in, "pc_sign_pub");
    ctx.PairingID = UUIDOf(in, "pairing_id");
    ctx.LinkID = UUIDOf(in, "link_id");
    password = HexOf(in, "password");
    salt = HexOf(in, "salt");
    yaRandom = HexOf(in, "ya_random");
    ybRandom = HexOf(in, "yb_random");
    // These size checks guarantee that the fixed-extent spans built after this case point at
    // buffers of exactly that length.
    Fixed(salt, proto::cpace::kSaltSize, "salt");
    Fixed(yaRandom, proto::cpace::kScalarRandomSize, "ya_random");
    Fixed(ybRandom, proto::cpace::kScalarRandomSize, "yb_random");
    return std::string();
  });
  out.push_back(inputs);
  // If the inputs case fails, only that single result is returned, because every later check reads
  // these buffers.
  if (!inputs.failure.empty()) return out;
  const std::span<const uint8_t, proto::cpace::kSaltSize> saltSpan(salt.data(), proto::cpace::kSaltSize);
  const std::span<const uint8_t, proto::cpace::kScalarRandomSize> yaSpan(yaRandom.data(),
                                                                         proto::cpace::kScalarRandomSize);
  const std::span<const uint8_t, proto::cpace::kScalarRandomSize> ybSpan(ybRandom.data(),
                                                                         proto::cpace::kScalarRandomSize);

  // The building blocks, value by value.
  const proto::cpace::Info info = ctx.info();
  out.push_back(Run(t + "party_a_id", [&] { return Compare("party A", info.partyA, Str(doc, "party_a_id")); }));
  out.push_back(Run(t + "party_b_id", [&] { return Compare("party B", info.partyB, Str(doc, "party_b_id")); }));
  out.push_back(Run(t + "ad", [&] { return CompareHex("ad", info.ad, Str(doc, "ad")); }));
  out.push_back(Run(t + "ci", [&] {
    auto ci = proto::cpace::ContextString(info);
    return ci.ok() ? CompareHex("ci", *ci, Str(doc, "ci")) : ci.error().text();
  }));
  out.push_back(Run(t + "g", [&]() -> std::string {
    // Recomputes the context string so this case stands on its own even if the "ci" case failed.
    auto ci = proto::cpace::ContextString(info);
    if (!ci.ok()) return ci.error().text();
    auto g = proto::cpace::Generator(password, salt, *ci);
    return g.ok() ? CompareHex("g", Raw(*g), Str(doc, "g")) : g.error().text();
  }));
  out.push_back(Run(t + "ya", [&] { return CompareHex("ya", Raw(proto::cpace::ScalarFromRandom(yaSpan)), Str(doc, "ya")); }));
  out.push_back(Run(t + "yb", [&] { return CompareHex("yb", Raw(proto::cpace::ScalarFromRandom(ybSpan)), Str(doc, "yb")); }));
  out.push_back(Run(t + "K", [&]() -> std::string {
    const Bytes a = HexOf(doc, "A");
    // Confirms that A has its full length before the part after its first kSaltSize bytes is
    // multiplied by yb.
    Fixed(a, proto::cpace::kMessageASize, "A");
    const auto yb = proto::cpace::ScalarFromRandom(ybSpan);
    auto k = proto::cpace::ScalarMult(proto::View(yb), std::span<const uint8_t>(a).subspan(proto::cpace::kSaltSize));
    return k.ok() ? CompareHex("K", Raw(*k), Str(doc, "K")) : k.error().text();
  }));
  out.push_back(Run(t + "confirm_key", [&]() -> std::string {
    auto ck = proto::ConfirmKey(HexOf(doc, "session_key"));
    return ck.ok() ? CompareHex("confirm key", Raw(*ck), Str(doc, "confirm_key")) : ck.error().text();
  }));
  out.push_back(Run(t + "confirm_msg_pc", [&] {
    return CompareHex("confirm msg pc", proto::ConfirmMessage(proto::kRolePC, ctx), Str(doc, "confirm_msg_pc"));
  }));
  out.push_back(Run(t + "confirm_msg_phone", [&] {
    return CompareHex("confirm msg phone", proto::ConfirmMessage(proto::kRolePhone, ctx),
                      Str(doc, "confirm_msg_phone"));
  }));

  // The two sides as the product runs them.
  auto phone = proto::PhonePake::Start(password, ctx, saltSpan, yaSpan);
  auto pc = phone.ok() ? proto::PCRespond(password, phone->A(), ctx, ybSpan)
                       : core::Result<proto::PCResponse>(phone.error());
  auto phoneDone = pc.ok() ? phone->Finish(pc->B, pc->confirm) : core::Result<proto::PhoneSession>(pc.error());
  // Wraps a check so that it runs only when `e.ok()` is true. Otherwise the failure is e's text,
  // so a missing value is never dereferenced.
  auto need = [](const core::Error& e, const std::function<std::string()>& f) {
    return [e, f] { return e.ok() ? f() : e.text(); };
  };
  out.push_back(Run(t + "A", need(phone.error(), [&] { return CompareHex("A", phone->A(), Str(doc, "A")); })));
  out.push_back(Run(t + "B", need(pc.error(), [&] { return CompareHex("B", pc->B, Str(doc, "B")); })));
  out.push_back(Run(t + "session_key", need(phoneDone.error(), [&] {
    // Both sides must hold the vector's session key. The computer's key is checked first so a
    // difference names which side is wrong.
    if (auto e = CompareHex("computer's session key", Raw(pc->pake.key), Str(doc, "session_key")); !e.empty()) return e;
    return CompareHex("phone's session key", Raw(phoneDone->key), Str(doc, "session_key"));
  })));
  out.push_back(Run(t + "confirm_pc", need(pc.error(), [&] {
    return CompareHex("confirm pc", pc->confirm, Str(doc, "confirm_pc"));
  })));
  out.push_back(Run(t + "confirm_phone", need(phoneDone.error(), [&] {
    return CompareHex("confirm phone", phoneDone->confirm, Str(doc, "confirm_phone"));
  })));

  // The step payloads: the same values in Base64url.
  auto steps = EachCase(doc, "pake_messages", "cpace/pake_messages", [&](const Json& s) -> std::string {
    // Every step reads phone, pc and phoneDone, so a failure anywhere in the chain fails all steps
    // with that error.
    if (!phoneDone.ok()) return phoneDone.error().text();
    const int step = s.at("step").get<int>();
    // Step 1 is the phone's A, step 2 is the computer's B and confirmation, and step 3 is the
    // phone's confirmation. Any other step number fails the case.
    switch (step) {
      case 1:
        return Compare("a", proto::B64(phone->A()), Str(s, "a"));
      case 2:
        if (auto e = Compare("b", proto::B64(pc->B), Str(s, "b")); !e.empty()) return e;
        return Compare("c", proto::B64(pc->confirm), Str(s, "c"));
      case 3:
        return Compare("c", proto::B64(phoneDone->confirm), Str(s, "c"));
      default:
        return "unknown step " + std::to_string(step);
    }
  });
  out.insert(out.end(), steps.begin(), steps.end());

  auto verify = EachCase(doc, "pc_verify", "cpace/pc_verify", [&](const Json& v) -> std::string {
    if (!pc.ok()) return pc.error().text();
    const bool want = v.at("expected").get<bool>();
    // The result must equal "expected", so these cases cover confirmations that should pass as
    // well as ones that should be refused.
    const bool got = pc->pake.PCVerify(HexOf(v, "c"));
    return got == want ? "" : std::string("PCVerify gave ") + (got ? "true" : "false");
  });
  out.insert(out.end(), verify.begin(), verify.end());

  auto negative = EachCase(doc, "negative", "cpace/negative", [&](const Json& n) -> std::string {
    // Each listed A must be refused by the computer side. An accepted A fails the case and shows
    // the B it produced.
    auto r = proto::PCRespond(password, HexOf(n, "A"), ctx, ybSpan);
    return r.ok() ? "accepted, answered B " + ToHex(r->B) : "";
  });
  out.insert(out.end(), negative.begin(), negative.end());
  return out;
}

}  // namespace qmh::devtools
