// Known-answer checks of the Noise IK core: the phone side's vectors (handshake,
// transport messages, frames, a 256 KiB chunk, refused message 1 inputs) and the public
// cacophony vector of Noise_IK_25519_ChaChaPoly_BLAKE2s.
#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devtools/vectors.h"
#include "securechan/noise.h"

namespace qmh::devtools {
namespace {

using core::Bytes;
using core::Json;
using securechan::CipherState;
using securechan::HandshakeConfig;
using securechan::HandshakeState;
using securechan::KeyPair;
using securechan::Role;
using securechan::TransportCiphers;

// Reads a string member and decodes it with Hex. A missing member or a non-string value makes `at`
// or `get` throw. RunCase reports that as "bad vector" instead of ending the run.
Bytes HexField(const Json& obj, const char* key) { return Hex(obj.at(key).get<std::string>()); }

// Long byte strings are cut in failure texts; the head is enough to tell them apart.
std::string Short(const Bytes& b) {
  // Each byte is two hex characters, so 96 characters cover the first 48 bytes. For example, a
  // 100-byte value gives 200 characters, which is cut to 96 followed by "… (100 bytes)".
  std::string hex = ToHex(b);
  if (hex.size() > 96) hex = hex.substr(0, 96) + fmt::format("… ({} bytes)", b.size());
  return hex;
}

// An empty string means the two values are equal, and every caller treats it as a pass. The `if
// (auto f = ...; !f.empty()) return f;` pattern used below stops a case at its first differing
// value.
std::string Mismatch(std::string_view what, const Bytes& got, const Bytes& want) {
  if (got == want) return {};
  return fmt::format("{}: got {}, want {}", what, Short(got), Short(want));
}

std::string Failed(std::string_view what, const core::Error& err) {
  return fmt::format("{}: {}", what, err.text());
}

// Prepends the body length as 4 big-endian bytes. For example, a 300-byte body gets the header 00
// 00 01 2C, followed by the 300 bytes unchanged.
Bytes Frame(const Bytes& body) {
  const auto n = static_cast<uint32_t>(body.size());
  Bytes out(4 + body.size());
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// One-shot OpenSSL digest into a 32-byte buffer. Any return other than 1 from EVP_Digest becomes
// nullopt, which the caller reports as a failure.
std::optional<Bytes> Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  return out;
}

// The vectors fix each side's ephemeral key. Passing it as fixedEphemeral lets the written
// handshake messages be compared byte for byte. A failure to load the static private key is
// returned before any state is created.
core::Result<HandshakeState> MakeHandshake(Role role, const Bytes& staticPriv,
                                           const Bytes& remoteStatic, const Bytes& prologue,
                                           std::optional<Bytes> ephemeralPriv) {
  auto local = KeyPair::FromPrivate(staticPriv);
  if (!local.ok()) return local.error();
  HandshakeConfig cfg;
  cfg.role = role;
  cfg.localStatic = std::move(local).value();
  cfg.remoteStatic = remoteStatic;
  cfg.prologue = prologue;
  if (ephemeralPriv) cfg.fixedEphemeral = core::SecretBytes(std::move(*ephemeralPriv));
  return HandshakeState::Create(std::move(cfg));
}

// Derives the public key from the vector's private key and compares it with the vector's public
// key. This catches a wrong key file before any handshake starts.
std::string CheckPublic(const Json& c, const char* privKey, const char* pubKey) {
  auto kp = KeyPair::FromPrivate(HexField(c, privKey));
  if (!kp.ok()) return Failed(privKey, kp.error());
  return Mismatch(pubKey, kp->pub(), HexField(c, pubKey));
}

// Whether `cs` holds `key`, told by what both encrypt at nonce 0; the nonce is restored.
std::string CheckKey(std::string_view what, CipherState& cs, const Bytes& key) {
  // The key inside a CipherState is not compared directly. Instead, a reference CipherState built
  // from `key` must produce the same ciphertext for the same probe at nonce 0.
  auto ref = CipherState::WithKey(key);
  if (!ref.ok()) return Failed(what, ref.error());
  const Bytes probe = {'k', 'e', 'y'};
  // The sender's counter is saved and put back afterwards. CheckTransport later compares it with
  // the vector's nonce, so leaving it changed would break that check.
  const uint64_t n = cs.nonce();
  cs.SetNonce(0);
  auto got = cs.EncryptWithAd({}, probe);
  cs.SetNonce(n);
  auto want = ref->EncryptWithAd({}, probe);
  // An error from either encryption is reported the same way as a differing ciphertext.
  if (!got.ok() || !want.ok() || *got != *want) return fmt::format("{}: derived key differs", what);
  return {};
}

// Encrypts with `send`, checks ciphertext and frame, and opens it with `recv`.
std::string CheckTransport(std::string_view what, const Json& m, CipherState& send, CipherState& recv) {
  const Bytes plain = HexField(m, "plaintext");
  const Bytes want = HexField(m, "ciphertext");
  // The optional nonce must equal the sender's counter. Each EncryptWithAd advances that counter,
  // so the vector's transport entries have to be checked in their listed order.
  if (m.contains("nonce") && send.nonce() != m.at("nonce").get<uint64_t>()) {
    return fmt::format("{}: sender at nonce {}, vector at {}", what, send.nonce(),
                       m.at("nonce").get<uint64_t>());
  }
  // Transport messages use empty associated data, both here and in the decrypt below.
  auto ct = send.EncryptWithAd({}, plain);
  if (!ct.ok()) return Failed(what, ct.error());
  if (auto f = Mismatch(fmt::format("{} ciphertext", what), *ct, want); !f.empty()) return f;
  if (m.contains("frame")) {
    if (auto f = Mismatch(fmt::format("{} frame", what), Frame(*ct), HexField(m, "frame")); !f.empty()) {
      return f;
    }
  }
  // At this point the computed ciphertext already equals the vector's, so opening the vector's
  // bytes tests the receiver against the known answer.
  auto pt = recv.DecryptWithAd({}, want);
  if (!pt.ok()) return Failed(fmt::format("{} decrypt", what), pt.error());
  return Mismatch(fmt::format("{} plaintext", what), *pt, plain);
}

// The direction string selects the pair of ciphers: `send` from the writing side and `recv` from
// the other side. Any other direction string is refused before either nonce changes.
std::string CheckLargeMessage(const Json& large, TransportCiphers& ti, TransportCiphers& tr) {
  const std::string dir = large.at("direction").get<std::string>();
  if (dir != "responder_to_initiator" && dir != "initiator_to_responder") {
    return fmt::format("large_message: unknown direction {}", dir);
  }
  const bool fromResponder = dir == "responder_to_initiator";
  CipherState& send = fromResponder ? tr.send : ti.send;
  CipherState& recv = fromResponder ? ti.recv : tr.recv;
  // Messages of the vector before this one may have been skipped; both sides agree.
  const auto nonce = large.at("nonce").get<uint64_t>();
  // Both counters are set to the same value because decryption only succeeds when the receiver's
  // nonce matches the one the sender used.
  send.SetNonce(nonce);
  recv.SetNonce(nonce);
  if (large.at("plaintext_rule").get<std::string>() != "byte j = j mod 251") {
    return "large_message: unknown plaintext rule";
  }
  Bytes plain(large.at("plaintext_len").get<std::size_t>());
  // The plaintext is rebuilt from the rule instead of being stored in the vector. For example,
  // bytes 250, 251 and 252 are 250, 0 and 1.
  for (std::size_t j = 0; j < plain.size(); ++j) plain[j] = static_cast<uint8_t>(j % 251);
  auto ct = send.EncryptWithAd({}, plain);
  if (!ct.ok()) return Failed("large_message encrypt", ct.error());
  // The length is checked before the digest, so a wrong size is reported as a size error rather
  // than as a hash mismatch.
  if (ct->size() != large.at("ciphertext_len").get<std::size_t>()) {
    return fmt::format("large_message: ciphertext of {} bytes, want {}", ct->size(),
                       large.at("ciphertext_len").get<std::size_t>());
  }
  const auto digest = Sha256(*ct);
  if (!digest) return "large_message: SHA-256 failed";
  if (auto f = Mismatch("large_message SHA-256", *digest, HexField(large, "ciphertext_sha256")); !f.empty()) {
    return f;
  }
  // This guard keeps `end() - 32` inside the buffer before the tail is sliced.
  if (ct->size() < 32) return "large_message: ciphertext shorter than 32 bytes";
  if (auto f = Mismatch("large_message last 32 bytes", Bytes(ct->end() - 32, ct->end()),
                        HexField(large, "ciphertext_last32"));
      !f.empty()) {
    return f;
  }
  const Bytes framed = Frame(*ct);
  // Only the 4-byte header is compared, because the rest of the frame is the ciphertext, which the
  // digest has already checked.
  if (auto f = Mismatch("large_message frame header", Bytes(framed.begin(), framed.begin() + 4),
                        HexField(large, "frame_header"));
      !f.empty()) {
    return f;
  }
  auto pt = recv.DecryptWithAd({}, *ct);
  if (!pt.ok()) return Failed("large_message decrypt", pt.error());
  if (*pt != plain) return "large_message: decrypted text differs";
  return {};
}

// The checks run in protocol order. Keys come first, then message 1 (initiator writes, responder
// reads), then message 2 in the other direction, then the handshake hash, Split, the optional
// derived keys, transport messages, and finally the large message. Each step needs the state left
// by the one before it.
std::string RunNoiseCase(const Json& doc, const Json& c) {
  if (doc.value("protocol_name", "") != securechan::kProtocolName) {
    return fmt::format("protocol {} is not {}", doc.value("protocol_name", ""), securechan::kProtocolName);
  }
  // Checks all four key pairs of the case, so a bad key in the vector is named before the
  // handshake fails for less clear reasons.
  for (const auto& [priv, pub] : {std::pair{"resp_static_private", "resp_static_public"},
                                  {"init_static_private", "init_static_public"},
                                  {"init_ephemeral_private", "init_ephemeral_public"},
                                  {"resp_ephemeral_private", "resp_ephemeral_public"}}) {
    if (auto f = CheckPublic(c, priv, pub); !f.empty()) return f;
  }
  const Bytes prologue = HexField(c, "prologue");
  auto init = MakeHandshake(Role::kInitiator, HexField(c, "init_static_private"),
                            HexField(c, "resp_static_public"), prologue,
                            HexField(c, "init_ephemeral_private"));
  if (!init.ok()) return Failed("initiator", init.error());
  // The responder is given no remote static key. In IK it learns the initiator's key from message
  // 1, and the check after reading message 1 confirms that.
  auto resp = MakeHandshake(Role::kResponder, HexField(c, "resp_static_private"), {}, prologue,
                            HexField(c, "resp_ephemeral_private"));
  if (!resp.ok()) return Failed("responder", resp.error());

  const Bytes msg1 = HexField(c, "msg1");
  auto m1 = init->WriteMessage(HexField(c, "init_payload"));
  if (!m1.ok()) return Failed("write msg1", m1.error());
  if (auto f = Mismatch("msg1", *m1, msg1); !f.empty()) return f;
  if (auto f = Mismatch("msg1_frame", Frame(*m1), HexField(c, "msg1_frame")); !f.empty()) return f;
  // The responder reads the vector's bytes, which now equal m1, so a reader fault cannot be hidden
  // by a matching writer fault.
  auto p1 = resp->ReadMessage(msg1);
  if (!p1.ok()) return Failed("read msg1", p1.error());
  if (auto f = Mismatch("msg1 payload", *p1, HexField(c, "init_payload")); !f.empty()) return f;
  if (auto f = Mismatch("initiator static key learned", resp->RemoteStatic(), HexField(c, "init_static_public"));
      !f.empty()) {
    return f;
  }

  const Bytes msg2 = HexField(c, "msg2");
  auto m2 = resp->WriteMessage(HexField(c, "resp_payload"));
  if (!m2.ok()) return Failed("write msg2", m2.error());
  if (auto f = Mismatch("msg2", *m2, msg2); !f.empty()) return f;
  if (auto f = Mismatch("msg2_frame", Frame(*m2), HexField(c, "msg2_frame")); !f.empty()) return f;
  auto p2 = init->ReadMessage(msg2);
  if (!p2.ok()) return Failed("read msg2", p2.error());
  if (auto f = Mismatch("msg2 payload", *p2, HexField(c, "resp_payload")); !f.empty()) return f;

  const Bytes hash = HexField(c, "handshake_hash");
  // Both sides must reach the same hash as the vector. Matching each other alone is not enough.
  if (auto f = Mismatch("initiator handshake hash", init->HandshakeHash(), hash); !f.empty()) return f;
  if (auto f = Mismatch("responder handshake hash", resp->HandshakeHash(), hash); !f.empty()) return f;

  // Split turns each handshake into send and receive ciphers. The initiator's send pairs with the
  // responder's recv, and the responder's send pairs with the initiator's recv.
  auto ti = init->Split();
  if (!ti.ok()) return Failed("initiator split", ti.error());
  auto tr = resp->Split();
  if (!tr.ok()) return Failed("responder split", tr.error());
  if (c.contains("debug_keys")) {
    const Bytes i2r = HexField(c.at("debug_keys"), "initiator_to_responder");
    const Bytes r2i = HexField(c.at("debug_keys"), "responder_to_initiator");
    // CheckKey restores each nonce, so these probes leave all four ciphers at the counters that
    // the transport checks below expect.
    if (auto f = CheckKey("initiator send key", ti->send, i2r); !f.empty()) return f;
    if (auto f = CheckKey("responder receive key", tr->recv, i2r); !f.empty()) return f;
    if (auto f = CheckKey("responder send key", tr->send, r2i); !f.empty()) return f;
    if (auto f = CheckKey("initiator receive key", ti->recv, r2i); !f.empty()) return f;
  }

  if (c.contains("transport")) {
    const Json& t = c.at("transport");
    // The index only names failures. It restarts for the second direction, and each direction uses
    // its own pair of ciphers, so the two lists do not affect each other.
    std::size_t i = 0;
    for (const Json& m : t.value("initiator_to_responder", Json::array())) {
      if (auto f = CheckTransport(fmt::format("initiator_to_responder[{}]", i++), m, ti->send, tr->recv);
          !f.empty()) {
        return f;
      }
    }
    i = 0;
    for (const Json& m : t.value("responder_to_initiator", Json::array())) {
      if (auto f = CheckTransport(fmt::format("responder_to_initiator[{}]", i++), m, tr->send, ti->recv);
          !f.empty()) {
        return f;
      }
    }
  }
  // The large message runs last because it sets both nonces to the vector's value, which would
  // break any earlier transport entry's nonce check.
  if (c.contains("large_message")) return CheckLargeMessage(c.at("large_message"), *ti, *tr);
  return {};
}

// A message 1 that the responder of the first case must refuse with an authentication error.
std::string RunNoiseNegative(const Json& keys, const Json& c) {
  // The responder's key and prologue come from the first case. No ephemeral key is fixed because
  // this responder only reads.
  auto resp = MakeHandshake(Role::kResponder, HexField(keys, "resp_static_private"), {},
                            HexField(keys, "prologue"), std::nullopt);
  if (!resp.ok()) return Failed("responder", resp.error());
  auto p = resp->ReadMessage(HexField(c, "msg1"));
  if (p.ok()) return "message 1 was accepted";
  // Any refusal other than kDecryptFailed, such as a length error, still fails the check. The
  // input must be rejected specifically by authentication.
  if (!p.error().Is(securechan::kDecryptFailed)) {
    return Failed("refused, but not as an authentication failure", p.error());
  }
  // After a refused read, RemoteStatic must stay empty, so nothing learned from a rejected message
  // remains visible.
  if (!resp->RemoteStatic().empty()) return "a refused message 1 still exposed a static key";
  return {};
}

// Messages alternate by index: even indexes are written by the initiator and odd ones by the
// responder. Indexes 0 and 1 are the two IK handshake messages, and every later index is a
// transport message.
std::string RunCacophony(const Json& v) {
  if (v.value("protocol_name", "") != securechan::kProtocolName) {
    return fmt::format("unsupported protocol {}", v.value("protocol_name", ""));
  }
  // A vector that carries pre-shared keys is refused outright, not run without them.
  if (v.contains("init_psks") || v.contains("resp_psks")) return "pre-shared keys are not supported";
  // Each side takes its own prologue from the vector rather than sharing one value.
  auto init = MakeHandshake(Role::kInitiator, HexField(v, "init_static"), HexField(v, "init_remote_static"),
                            HexField(v, "init_prologue"), HexField(v, "init_ephemeral"));
  if (!init.ok()) return Failed("initiator", init.error());
  auto resp = MakeHandshake(Role::kResponder, HexField(v, "resp_static"), {}, HexField(v, "resp_prologue"),
                            HexField(v, "resp_ephemeral"));
  if (!resp.ok()) return Failed("responder", resp.error());

  const Json& msgs = v.at("messages");
  // Fewer than two messages would leave the handshake unfinished and the ciphers never split.
  if (msgs.size() < 2) return "fewer than two messages";
  // These stay empty until messages[1] is processed. Every index of 2 or more comes after that, so
  // the dereferences below always find values.
  std::optional<TransportCiphers> ti;
  std::optional<TransportCiphers> tr;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const std::string what = fmt::format("messages[{}]", i);
    // For example, messages[3] is odd, so the responder's send encrypts it and the initiator's
    // recv opens it.
    const bool fromInitiator = i % 2 == 0;
    if (i >= 2) {
      CipherState& send = fromInitiator ? ti->send : tr->send;
      CipherState& recv = fromInitiator ? tr->recv : ti->recv;
      // Reshapes the entry into the form CheckTransport reads. It has no nonce or frame member, so
      // those two checks are skipped.
      Json m = {{"plaintext", msgs[i].at("payload")}, {"ciphertext", msgs[i].at("ciphertext")}};
      if (auto f = CheckTransport(what, m, send, recv); !f.empty()) return f;
      continue;
    }
    HandshakeState& writer = fromInitiator ? *init : *resp;
    HandshakeState& reader = fromInitiator ? *resp : *init;
    const Bytes payload = HexField(msgs[i], "payload");
    const Bytes want = HexField(msgs[i], "ciphertext");
    auto ct = writer.WriteMessage(payload);
    if (!ct.ok()) return Failed(what, ct.error());
    if (auto f = Mismatch(what, *ct, want); !f.empty()) return f;
    // The reader takes the vector's ciphertext, which equals `ct` once the comparison above
    // passed.
    auto pt = reader.ReadMessage(want);
    if (!pt.ok()) return Failed(what + " read", pt.error());
    if (auto f = Mismatch(what + " payload", *pt, payload); !f.empty()) return f;
    // After message 0 the handshake is still in progress, so the hash and Split only happen after
    // message 1.
    if (i == 0) continue;

    // IK has two handshake messages; what follows is transport.
    if (v.contains("handshake_hash")) {
      const Bytes hash = HexField(v, "handshake_hash");
      if (auto f = Mismatch("initiator handshake hash", init->HandshakeHash(), hash); !f.empty()) return f;
      if (auto f = Mismatch("responder handshake hash", resp->HandshakeHash(), hash); !f.empty()) return f;
    }
    auto si = init->Split();
    if (!si.ok()) return Failed("initiator split", si.error());
    auto sr = resp->Split();
    if (!sr.ok()) return Failed("responder split", sr.error());
    // The split ciphers are kept for the transport messages that follow in the later loop
    // iterations.
    ti = std::move(si).value();
    tr = std::move(sr).value();
  }
  return {};
}

// Runs `body`, turning anything thrown (bad hex, a missing member) into a failure text.
template <class F>
CaseResult RunCase(std::string name, F&& body) {
  // An empty failure means the case passed. Anything derived from std::exception becomes a failure
  // text rather than ending the run.
  CaseResult r{std::move(name), {}};
  try {
    r.failure = body();
  } catch (const std::exception& e) {
    r.failure = fmt::format("bad vector: {}", e.what());
  }
  return r;
}

}  // namespace

// Each case gets its own result named "noise_ik/<name>". Exceptions inside a case stay in that
// case's result. The outer try only catches errors in the file's own structure, such as a missing
// "cases" array.
std::vector<CaseResult> CheckNoiseIK(const core::Json& doc) {
  std::vector<CaseResult> out;
  const std::string topic = "noise_ik";
  try {
    const Json& cases = doc.at("cases");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Json& c = cases[i];
      // Falls back to the index when "name" is missing or is not a string.
      const std::string name =
          c.is_object() && c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>()
                                                                       : std::to_string(i);
      out.push_back(RunCase(topic + "/" + name, [&] { return RunNoiseCase(doc, c); }));
    }
    if (doc.contains("negative")) {
      const Json& neg = doc.at("negative").at("cases");
      for (std::size_t i = 0; i < neg.size(); ++i) {
        const Json& c = neg[i];
        const std::string name =
            c.is_object() && c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>()
                                                                         : std::to_string(i);
        out.push_back(RunCase(topic + "/negative/" + name, [&] {
          // The negative cases have no keys of their own. They borrow the responder's static key
          // and prologue from the first positive case.
          if (cases.empty()) return std::string("no case gives the responder's keys");
          return RunNoiseNegative(cases[0], c);
        }));
      }
    }
  } catch (const std::exception& e) {
    // Results already collected are kept, and this single entry is added after them.
    out.push_back({topic + "/cases", fmt::format("bad vector file: {}", e.what())});
  }
  return out;
}

// Each vector is named by its index, and any exception inside one becomes that vector's failure.
std::vector<CaseResult> CheckCacophonyNoise(const core::Json& doc) {
  std::vector<CaseResult> out;
  const std::string topic = "cacophony_noise_ik";
  try {
    const Json& vectors = doc.at("vectors");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      out.push_back(RunCase(fmt::format("{}/{}", topic, i), [&] { return RunCacophony(vectors[i]); }));
    }
  } catch (const std::exception& e) {
    out.push_back({topic + "/vectors", fmt::format("bad vector file: {}", e.what())});
  }
  return out;
}

}  // namespace qmh::devtools
