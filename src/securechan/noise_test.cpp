/*
 * Tests the Noise IK implementation three ways. Known-answer vectors (the project's own and a
 * Cacophony set) fix every byte of messages, hashes and transport ciphertexts. Handshakes between
 * two freshly keyed sides check round trips, tampering, size limits and call order. CipherState
 * tests cover nonces, forgery, replay, passthrough and rekeying. Vector files are read from the
 * source tree under tests/. Peers, Handshake and Pair build states, and each case creates its own
 * HandshakeState because a failed or finished state cannot be reused.
 */
#include "securechan/noise.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace qmh::securechan {
namespace {

using core::Json;

Bytes FromHex(const std::string& hex) {
  // An empty string is valid and gives no bytes, which the vectors use for empty prologues and
  // payloads.
  if (hex.empty()) return {};
  Bytes out(hex.size() / 2);
  std::size_t len = 0;
  // Odd length, a non-hex character, or a short decode each record a test failure and yield an
  // empty buffer instead of aborting.
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size()) {
    ADD_FAILURE() << "bad hex: " << hex;
    return {};
  }
  return out;
}

Bytes HexMember(const Json& obj, const char* key) { return FromHex(obj.at(key).get<std::string>()); }

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Json LoadVectors(const std::string& rel) {
  // The path is built from QMH_SOURCE_DIR, so the test does not depend on the working directory.
  std::ifstream in(std::string(QMH_SOURCE_DIR) + "/tests/" + rel, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = core::ParseJson(buf.str());
  // A parse error records a failure and returns an empty object, so the caller's size assertions
  // report the problem.
  if (!doc.ok()) {
    ADD_FAILURE() << rel << ": " << doc.error().text();
    return Json::object();
  }
  return std::move(doc).value();
}

// The 4-byte big-endian length header the channel puts before every message.
Bytes Frame(const Bytes& body) {
  // The length is written most significant byte first. Example: a body of 0x0102 bytes gives the
  // header 00 00 01 02.
  const auto n = static_cast<uint32_t>(body.size());
  Bytes out(4 + body.size());
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Large ciphertexts are compared by SHA-256 digest rather than byte for byte against the vector
// file.
Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

KeyPair Pair(const Bytes& priv) {
  // A bad key records a failure before value() is taken.
  auto kp = KeyPair::FromPrivate(priv);
  EXPECT_TRUE(kp.ok()) << kp.error().text();
  return std::move(kp).value();
}

HandshakeState Handshake(Role role, const Bytes& staticPriv, const Bytes& remoteStatic,
                         const Bytes& prologue, std::optional<Bytes> ephemeralPriv = std::nullopt) {
  HandshakeConfig cfg;
  cfg.role = role;
  cfg.localStatic = Pair(staticPriv);
  cfg.remoteStatic = remoteStatic;
  cfg.prologue = prologue;
  // A fixed ephemeral makes the handshake deterministic, which the known-answer tests need.
  if (ephemeralPriv) cfg.fixedEphemeral = core::SecretBytes(*ephemeralPriv);
  auto hs = HandshakeState::Create(std::move(cfg));
  EXPECT_TRUE(hs.ok()) << hs.error().text();
  return std::move(hs).value();
}

TransportCiphers SplitOf(HandshakeState& hs) {
  auto t = hs.Split();
  EXPECT_TRUE(t.ok()) << t.error().text();
  return std::move(t).value();
}

// Whether `cs` holds `key`, told by what it encrypts at nonce 0; its nonce is restored.
bool HoldsKey(CipherState& cs, const Bytes& key) {
  // Transport keys are never exposed, so a state is checked by comparing its output against a
  // reference state built from the expected key. Both encrypt "probe" at nonce 0 with empty
  // associated data, and the outputs must match.
  auto ref = CipherState::WithKey(key);
  if (!ref.ok()) return false;
  const Bytes probe = Text("probe");
  const uint64_t n = cs.nonce();
  cs.SetNonce(0);
  auto got = cs.EncryptWithAd({}, probe);
  // The original nonce is put back so later transport checks see the counter unchanged.
  cs.SetNonce(n);
  auto want = ref->EncryptWithAd({}, probe);
  return got.ok() && want.ok() && *got == *want;
}

// ---- Known answers ----

TEST(NoiseVectorsTest, PhoneSideVectors) {
  const Json doc = LoadVectors("vectors/noise_ik.json");
  ASSERT_EQ(doc.value("protocol_name", ""), kProtocolName);
  ASSERT_GE(doc.at("cases").size(), 1u);
  for (const Json& c : doc.at("cases")) {
    SCOPED_TRACE(c.value("name", "?"));
    const Bytes respPriv = HexMember(c, "resp_static_private");
    const Bytes respPub = HexMember(c, "resp_static_public");
    const Bytes initPriv = HexMember(c, "init_static_private");
    const Bytes initPub = HexMember(c, "init_static_public");
    const Bytes prologue = HexMember(c, "prologue");
    // These checks confirm that the vector's public keys follow from its private keys before the
    // handshake uses them.
    EXPECT_EQ(Pair(respPriv).pub(), respPub);
    EXPECT_EQ(Pair(initPriv).pub(), initPub);
    EXPECT_EQ(Pair(HexMember(c, "init_ephemeral_private")).pub(), HexMember(c, "init_ephemeral_public"));
    EXPECT_EQ(Pair(HexMember(c, "resp_ephemeral_private")).pub(), HexMember(c, "resp_ephemeral_public"));

    HandshakeState init = Handshake(Role::kInitiator, initPriv, respPub, prologue,
                                    HexMember(c, "init_ephemeral_private"));
    HandshakeState resp = Handshake(Role::kResponder, respPriv, {}, prologue,
                                    HexMember(c, "resp_ephemeral_private"));

    auto m1 = init.WriteMessage(HexMember(c, "init_payload"));
    ASSERT_TRUE(m1.ok()) << m1.error().text();
    EXPECT_EQ(*m1, HexMember(c, "msg1"));
    EXPECT_EQ(Frame(*m1), HexMember(c, "msg1_frame"));
    // The responder has no initiator key until message 1 is authenticated.
    EXPECT_TRUE(resp.RemoteStatic().empty()) << "no initiator key before message 1";
    auto p1 = resp.ReadMessage(HexMember(c, "msg1"));
    ASSERT_TRUE(p1.ok()) << p1.error().text();
    EXPECT_EQ(*p1, HexMember(c, "init_payload"));
    EXPECT_EQ(resp.RemoteStatic(), initPub);

    auto m2 = resp.WriteMessage(HexMember(c, "resp_payload"));
    ASSERT_TRUE(m2.ok()) << m2.error().text();
    EXPECT_EQ(*m2, HexMember(c, "msg2"));
    EXPECT_EQ(Frame(*m2), HexMember(c, "msg2_frame"));
    auto p2 = init.ReadMessage(HexMember(c, "msg2"));
    ASSERT_TRUE(p2.ok()) << p2.error().text();
    EXPECT_EQ(*p2, HexMember(c, "resp_payload"));

    ASSERT_TRUE(init.Complete());
    ASSERT_TRUE(resp.Complete());
    EXPECT_EQ(init.HandshakeHash(), HexMember(c, "handshake_hash"));
    EXPECT_EQ(resp.HandshakeHash(), HexMember(c, "handshake_hash"));

    // Each side splits its own state. The debug keys then show that the initiator's send cipher
    // equals the responder's receive cipher, and the reverse.
    TransportCiphers ti = SplitOf(init);
    TransportCiphers tr = SplitOf(resp);
    const Json& keys = c.at("debug_keys");
    EXPECT_TRUE(HoldsKey(ti.send, HexMember(keys, "initiator_to_responder")));
    EXPECT_TRUE(HoldsKey(tr.recv, HexMember(keys, "initiator_to_responder")));
    EXPECT_TRUE(HoldsKey(tr.send, HexMember(keys, "responder_to_initiator")));
    EXPECT_TRUE(HoldsKey(ti.recv, HexMember(keys, "responder_to_initiator")));

    struct Direction {
      const char* name;
      CipherState& send;
      CipherState& recv;
    };
    const Direction dirs[] = {{"initiator_to_responder", ti.send, tr.recv},
                              {"responder_to_initiator", tr.send, ti.recv}};
    for (const Direction& d : dirs) {
      // Messages in each direction are listed in nonce order. Each encryption advances the nonce
      // by one, so the vector's nonce must match the sender's counter before the call.
      for (const Json& m : c.at("transport").at(d.name)) {
        SCOPED_TRACE(fmt::format("{} nonce {}", d.name, m.at("nonce").get<uint64_t>()));
        EXPECT_EQ(d.send.nonce(), m.at("nonce").get<uint64_t>());
        auto ct = d.send.EncryptWithAd({}, HexMember(m, "plaintext"));
        ASSERT_TRUE(ct.ok()) << ct.error().text();
        EXPECT_EQ(*ct, HexMember(m, "ciphertext"));
        EXPECT_EQ(Frame(*ct), HexMember(m, "frame"));
        auto pt = d.recv.DecryptWithAd({}, HexMember(m, "ciphertext"));
        ASSERT_TRUE(pt.ok()) << pt.error().text();
        EXPECT_EQ(*pt, HexMember(m, "plaintext"));
      }
    }

    // Cases without a large message end here, after the transport checks.
    if (!c.contains("large_message")) continue;
    // A 256 KiB chunk: far above the framework's 65535-byte message limit.
    const Json& large = c.at("large_message");
    ASSERT_EQ(large.at("direction"), "responder_to_initiator");
    ASSERT_EQ(tr.send.nonce(), large.at("nonce").get<uint64_t>());
    Bytes plain(large.at("plaintext_len").get<std::size_t>());
    // The plaintext is bytes 0..250 repeated, so the vector's digest is reproducible from
    // plaintext_len alone.
    for (std::size_t j = 0; j < plain.size(); ++j) plain[j] = static_cast<uint8_t>(j % 251);
    auto ct = tr.send.EncryptWithAd({}, plain);
    ASSERT_TRUE(ct.ok()) << ct.error().text();
    // The ciphertext is always plaintext_len + 16 bytes, because of the tag.
    EXPECT_EQ(ct->size(), large.at("ciphertext_len").get<std::size_t>());
    EXPECT_EQ(Sha256(*ct), HexMember(large, "ciphertext_sha256"));
    EXPECT_EQ(Bytes(ct->end() - 32, ct->end()), HexMember(large, "ciphertext_last32"));
    const Bytes framed = Frame(*ct);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), HexMember(large, "frame_header"));
    auto pt = ti.recv.DecryptWithAd({}, *ct);
    ASSERT_TRUE(pt.ok()) << pt.error().text();
    EXPECT_EQ(*pt, plain);
  }
}

TEST(NoiseVectorsTest, NegativeMessage1Refused) {
  const Json doc = LoadVectors("vectors/noise_ik.json");
  // Negative cases reuse the keys and prologue of the first positive case. Only their message 1
  // differs.
  const Json& keys = doc.at("cases").at(0);
  ASSERT_GE(doc.at("negative").at("cases").size(), 1u);
  for (const Json& c : doc.at("negative").at("cases")) {
    SCOPED_TRACE(c.value("name", "?"));
    HandshakeState resp = Handshake(Role::kResponder, HexMember(keys, "resp_static_private"), {},
                                    HexMember(keys, "prologue"));
    auto p = resp.ReadMessage(HexMember(c, "msg1"));
    ASSERT_FALSE(p.ok());
    // Each forged message 1 must fail authentication, leave the state failed with no remote key,
    // and refuse any further call.
    EXPECT_TRUE(p.error().Is(kDecryptFailed)) << p.error().text();
    EXPECT_TRUE(resp.Failed());
    EXPECT_TRUE(resp.RemoteStatic().empty());
    EXPECT_TRUE(resp.WriteMessage({}).error().Is(kHandshakeState));
  }
}

TEST(NoiseVectorsTest, CacophonyIK) {
  const Json doc = LoadVectors("vectors-external/cacophony_noise_ik.json");
  ASSERT_GE(doc.at("vectors").size(), 1u);
  for (const Json& v : doc.at("vectors")) {
    SCOPED_TRACE(v.value("protocol_name", "?"));
    // Only the IK suite this code implements is accepted from the external file.
    ASSERT_EQ(v.at("protocol_name"), kProtocolName);
    HandshakeState init = Handshake(Role::kInitiator, HexMember(v, "init_static"),
                                    HexMember(v, "init_remote_static"),
                                    HexMember(v, "init_prologue"), HexMember(v, "init_ephemeral"));
    HandshakeState resp = Handshake(Role::kResponder, HexMember(v, "resp_static"), {},
                                    HexMember(v, "resp_prologue"), HexMember(v, "resp_ephemeral"));
    const Json& msgs = v.at("messages");
    ASSERT_GE(msgs.size(), 2u);
    std::optional<TransportCiphers> ti;
    std::optional<TransportCiphers> tr;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE(fmt::format("message {}", i));
      const Bytes payload = HexMember(msgs[i], "payload");
      const Bytes want = HexMember(msgs[i], "ciphertext");
      // Even-indexed messages come from the initiator and odd ones from the responder. Messages 0
      // and 1 are the handshake; the rest are transport messages.
      const bool fromInitiator = i % 2 == 0;
      core::Result<Bytes> ct = core::Error::New("unset");
      core::Result<Bytes> pt = core::Error::New("unset");
      if (i < 2) {
        HandshakeState& writer = fromInitiator ? init : resp;
        HandshakeState& reader = fromInitiator ? resp : init;
        ct = writer.WriteMessage(payload);
        // The reader decrypts the vector's ciphertext, not the writer's output, so a writer
        // mismatch and a reader mismatch are reported separately.
        pt = reader.ReadMessage(want);
        // After message 1 both sides are complete, so the hash is final and Split can be taken
        // exactly once.
        if (i == 1) {
          EXPECT_EQ(init.HandshakeHash(), HexMember(v, "handshake_hash"));
          EXPECT_EQ(resp.HandshakeHash(), HexMember(v, "handshake_hash"));
          EXPECT_EQ(resp.RemoteStatic(), Pair(HexMember(v, "init_static")).pub());
          ti = SplitOf(init);
          tr = SplitOf(resp);
        }
      } else {
        CipherState& send = fromInitiator ? ti->send : tr->send;
        CipherState& recv = fromInitiator ? tr->recv : ti->recv;
        ct = send.EncryptWithAd({}, payload);
        pt = recv.DecryptWithAd({}, want);
      }
      ASSERT_TRUE(ct.ok()) << ct.error().text();
      ASSERT_TRUE(pt.ok()) << pt.error().text();
      EXPECT_EQ(*ct, want);
      EXPECT_EQ(*pt, payload);
    }
  }
}

// ---- Handshakes between our own two sides ----

struct Peers {
  // Static keys are random per test. Each Initiator or Responder call builds a new HandshakeState
  // from the same keys, so a Peers can serve many cases.
  KeyPair initStatic = std::move(KeyPair::Generate()).value();
  KeyPair respStatic = std::move(KeyPair::Generate()).value();
  Bytes prologue = Text("qmh-test-prologue");

  HandshakeState Initiator(std::optional<Bytes> knownResponderKey = std::nullopt,
                           std::optional<Bytes> prologueOverride = std::nullopt) const {
    HandshakeConfig cfg;
    cfg.role = Role::kInitiator;
    cfg.localStatic = Pair(initStatic.priv().bytes());
    // With no override, the initiator is given the responder's real key. Passing another key
    // models wrong prior knowledge.
    cfg.remoteStatic = knownResponderKey.value_or(respStatic.pub());
    cfg.prologue = prologueOverride.value_or(prologue);
    return std::move(HandshakeState::Create(std::move(cfg))).value();
  }
  HandshakeState Responder() const {
    HandshakeConfig cfg;
    cfg.role = Role::kResponder;
    cfg.localStatic = Pair(respStatic.priv().bytes());
    cfg.prologue = prologue;
    return std::move(HandshakeState::Create(std::move(cfg))).value();
  }
};

TEST(NoiseHandshakeTest, RoundTrip) {
  Peers peers;
  HandshakeState init = peers.Initiator();
  HandshakeState resp = peers.Responder();

  auto m1 = init.WriteMessage(Text("hello"));
  ASSERT_TRUE(m1.ok());
  // Message 1 is 96 fixed bytes plus the 5-byte payload.
  EXPECT_EQ(m1->size(), kMessage1Overhead + 5);
  auto p1 = resp.ReadMessage(*m1);
  ASSERT_TRUE(p1.ok()) << p1.error().text();
  EXPECT_EQ(*p1, Text("hello"));
  EXPECT_EQ(resp.RemoteStatic(), peers.initStatic.pub());
  EXPECT_EQ(init.RemoteStatic(), peers.respStatic.pub());

  auto m2 = resp.WriteMessage({});
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->size(), kMessage2Overhead);
  auto p2 = init.ReadMessage(*m2);
  ASSERT_TRUE(p2.ok()) << p2.error().text();
  EXPECT_TRUE(p2->empty());
  EXPECT_EQ(init.HandshakeHash(), resp.HandshakeHash());

  TransportCiphers ti = SplitOf(init);
  TransportCiphers tr = SplitOf(resp);
  // The 1 MiB message shows transport messages have no 65535-byte limit.
  Bytes big(1 << 20);
  randombytes_buf(big.data(), big.size());
  const std::vector<Bytes> messages = {Text("a"), {}, big, Text("last")};
  for (const Bytes& m : messages) {
    auto up = ti.send.EncryptWithAd({}, m);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up->size(), m.size() + kTagSize);
    auto got = tr.recv.DecryptWithAd({}, *up);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, m);
    auto down = tr.send.EncryptWithAd({}, m);
    ASSERT_TRUE(down.ok());
    auto back = ti.recv.DecryptWithAd({}, *down);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  // Four messages per direction leave both counters at 4.
  EXPECT_EQ(ti.send.nonce(), messages.size());
  EXPECT_EQ(tr.recv.nonce(), messages.size());
}

// The two directions have their own keys: a message reflected to its sender fails.
TEST(NoiseHandshakeTest, DirectionsUseDifferentKeys) {
  Peers peers;
  HandshakeState init = peers.Initiator();
  HandshakeState resp = peers.Responder();
  // The unchecked dereference relies on WriteMessage succeeding for two freshly created sides.
  ASSERT_TRUE(resp.ReadMessage(*init.WriteMessage({})).ok());
  ASSERT_TRUE(init.ReadMessage(*resp.WriteMessage({})).ok());
  TransportCiphers ti = SplitOf(init);
  auto ct = ti.send.EncryptWithAd({}, Text("mirror"));
  ASSERT_TRUE(ct.ok());
  // A message is decrypted with the sender's own receive cipher. The keys differ by direction, so
  // this must fail.
  EXPECT_TRUE(ti.recv.DecryptWithAd({}, *ct).error().Is(kDecryptFailed));
}

// Ephemeral keys are fresh for every handshake unless a test fixes them.
TEST(NoiseHandshakeTest, EphemeralIsFresh) {
  Peers peers;
  auto a = peers.Initiator().WriteMessage({});
  auto b = peers.Initiator().WriteMessage({});
  ASSERT_TRUE(a.ok() && b.ok());
  // The first 32 bytes of message 1 are the ephemeral public key. Two handshakes with random
  // ephemerals should not repeat it.
  EXPECT_NE(Bytes(a->begin(), a->begin() + kKeySize), Bytes(b->begin(), b->begin() + kKeySize));
}

TEST(NoiseHandshakeTest, InitiatorWithWrongKnowledgeIsRefused) {
  Peers peers;
  const KeyPair other = std::move(KeyPair::Generate()).value();
  struct Case {
    const char* name;
    std::optional<Bytes> responderKey;
    std::optional<Bytes> prologue;
  };
  // A wrong responder key or prologue changes the initiator's hash and keys. The responder notices
  // only when decrypting the static key.
  const std::vector<Case> cases = {
      {"another responder static key", other.pub(), std::nullopt},
      {"another prologue", std::nullopt, Text("qmh-test-prologuf")},
      {"empty prologue", std::nullopt, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState init = peers.Initiator(c.responderKey, c.prologue);
    HandshakeState resp = peers.Responder();
    auto m1 = init.WriteMessage(Text("x"));
    ASSERT_TRUE(m1.ok());
    auto p1 = resp.ReadMessage(*m1);
    ASSERT_FALSE(p1.ok());
    EXPECT_TRUE(p1.error().Is(kDecryptFailed)) << p1.error().text();
    // The failure happens before the initiator's key is accepted, so none is reported.
    EXPECT_TRUE(resp.RemoteStatic().empty());
  }
}

struct TamperCase {
  const char* name;
  std::function<void(Bytes&)> change;
  core::Error want;
};

void FlipAt(Bytes& m, std::size_t i) { m.at(i) ^= 0x01; }

TEST(NoiseHandshakeTest, TamperedMessage1Fails) {
  // The offsets follow message 1 with the 7-byte payload "payload" (103 bytes in all): e at 0-31,
  // encrypted static at 32-63, its tag at 64-79, payload at 80-86, and the payload tag at 87-102.
  const std::vector<TamperCase> cases = {
      {"ephemeral key", [](Bytes& m) { FlipAt(m, 3); }, kDecryptFailed},
      {"ephemeral key's ignored top bit still changes the hash", [](Bytes& m) { m.at(31) ^= 0x80; },
       kDecryptFailed},
      {"encrypted static key", [](Bytes& m) { FlipAt(m, 40); }, kDecryptFailed},
      {"static key's tag", [](Bytes& m) { FlipAt(m, 75); }, kDecryptFailed},
      {"payload", [](Bytes& m) { FlipAt(m, 81); }, kDecryptFailed},
      {"payload tag", [](Bytes& m) { FlipAt(m, m.size() - 1); }, kDecryptFailed},
      {"byte appended", [](Bytes& m) { m.push_back(0); }, kDecryptFailed},
      {"last byte dropped", [](Bytes& m) { m.pop_back(); }, kDecryptFailed},
      {"shorter than the fixed part", [](Bytes& m) { m.resize(kMessage1Overhead - 1); }, kMessageTooShort},
      {"empty", [](Bytes& m) { m.clear(); }, kMessageTooShort},
      {"low-order ephemeral key", [](Bytes& m) { std::fill(m.begin(), m.begin() + 32, 0); }, kBadKey},
      {"over the handshake limit", [](Bytes& m) { m.resize(kMaxHandshakeMessage + 1); }, kMessageTooLong},
  };
  Peers peers;
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState init = peers.Initiator();
    HandshakeState resp = peers.Responder();
    auto m1 = init.WriteMessage(Text("payload"));
    ASSERT_TRUE(m1.ok());
    Bytes bad = *m1;
    c.change(bad);
    auto p = resp.ReadMessage(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().Is(c.want)) << p.error().text();
    EXPECT_TRUE(resp.Failed());
    EXPECT_TRUE(resp.RemoteStatic().empty());
    // Unusable from now on, even for the genuine message.
    EXPECT_TRUE(resp.ReadMessage(*m1).error().Is(kHandshakeState));
    EXPECT_TRUE(resp.WriteMessage({}).error().Is(kHandshakeState));
    EXPECT_TRUE(resp.Split().error().Is(kHandshakeState));
  }
}

TEST(NoiseHandshakeTest, TamperedMessage2Fails) {
  // Message 2 with payload "ok" is 50 bytes: e at 0-31, the payload at 32-33, and the tag at
  // 34-49.
  const std::vector<TamperCase> cases = {
      {"ephemeral key", [](Bytes& m) { FlipAt(m, 0); }, kDecryptFailed},
      {"payload", [](Bytes& m) { FlipAt(m, 33); }, kDecryptFailed},
      {"tag", [](Bytes& m) { FlipAt(m, m.size() - 1); }, kDecryptFailed},
      {"byte appended", [](Bytes& m) { m.push_back(0); }, kDecryptFailed},
      {"shorter than the fixed part", [](Bytes& m) { m.resize(kMessage2Overhead - 1); }, kMessageTooShort},
      {"low-order ephemeral key", [](Bytes& m) { std::fill(m.begin(), m.begin() + 32, 0); }, kBadKey},
      {"over the handshake limit", [](Bytes& m) { m.resize(kMaxHandshakeMessage + 1); }, kMessageTooLong},
  };
  Peers peers;
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState init = peers.Initiator();
    HandshakeState resp = peers.Responder();
    ASSERT_TRUE(resp.ReadMessage(*init.WriteMessage({})).ok());
    auto m2 = resp.WriteMessage(Text("ok"));
    ASSERT_TRUE(m2.ok());
    Bytes bad = *m2;
    c.change(bad);
    auto p = init.ReadMessage(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().Is(c.want)) << p.error().text();
    EXPECT_TRUE(init.Failed());
    EXPECT_FALSE(init.Complete());
    EXPECT_TRUE(init.ReadMessage(*m2).error().Is(kHandshakeState));
    EXPECT_TRUE(init.Split().error().Is(kHandshakeState));
  }
}

// Handshake messages are held to 65535 bytes, on writing and on reading.
TEST(NoiseHandshakeTest, HandshakeMessageLimit) {
  struct Case {
    const char* name;
    bool message1;
    std::size_t payload;
    bool ok;
  };
  // Each pair checks the largest payload that fits in 65535 bytes and one byte more. Message 1 has
  // 96 fixed bytes and message 2 has 48.
  const std::vector<Case> cases = {
      {"message 1 at the limit", true, kMaxHandshakeMessage - kMessage1Overhead, true},
      {"message 1 one over", true, kMaxHandshakeMessage - kMessage1Overhead + 1, false},
      {"message 2 at the limit", false, kMaxHandshakeMessage - kMessage2Overhead, true},
      {"message 2 one over", false, kMaxHandshakeMessage - kMessage2Overhead + 1, false},
  };
  Peers peers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState init = peers.Initiator();
    HandshakeState resp = peers.Responder();
    const Bytes payload(c.payload, 0x5a);
    HandshakeState& writer = c.message1 ? init : resp;
    HandshakeState& reader = c.message1 ? resp : init;
    // Message 2 can only be written once the responder has read a message 1.
    if (!c.message1) {
      ASSERT_TRUE(resp.ReadMessage(*init.WriteMessage({})).ok());
    }
    auto m = writer.WriteMessage(payload);
    if (!c.ok) {
      EXPECT_TRUE(m.error().Is(kMessageTooLong)) << m.error().text();
      // An oversized payload is refused before anything is written, and the writer is still marked
      // failed.
      EXPECT_TRUE(writer.Failed());
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().text();
    // A payload at the limit gives a message of exactly 65535 bytes, which the reader must accept.
    EXPECT_EQ(m->size(), kMaxHandshakeMessage);
    auto p = reader.ReadMessage(*m);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(*p, payload);
  }
}

TEST(NoiseHandshakeTest, CallsOutOfOrderFail) {
  Peers peers;
  struct Case {
    const char* name;
    std::function<core::Error(HandshakeState& init, HandshakeState& resp)> run;
  };
  // Each case returns the error of the call that breaks the order. All of them must be
  // kHandshakeState, whichever earlier calls succeeded.
  const std::vector<Case> cases = {
      {"responder writes first", [](HandshakeState&, HandshakeState& r) { return r.WriteMessage({}).error(); }},
      {"initiator reads first",
       [](HandshakeState& i, HandshakeState&) { return i.ReadMessage(Bytes(64)).error(); }},
      {"initiator writes twice",
       [](HandshakeState& i, HandshakeState&) {
         (void)i.WriteMessage({});
         return i.WriteMessage({}).error();
       }},
      {"split before the end", [](HandshakeState& i, HandshakeState&) { return i.Split().error(); }},
      {"split twice",
       [](HandshakeState& i, HandshakeState& r) {
         (void)r.ReadMessage(*i.WriteMessage({}));
         (void)i.ReadMessage(*r.WriteMessage({}));
         (void)i.Split();
         // The first Split moves the state to kSplit, so the second finds it no longer at kDone.
         return i.Split().error();
       }},
      {"write after the end",
       [](HandshakeState& i, HandshakeState& r) {
         (void)r.ReadMessage(*i.WriteMessage({}));
         (void)i.ReadMessage(*r.WriteMessage({}));
         // The responder is at kDone after writing message 2, so another write is out of order.
         return r.WriteMessage({}).error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState init = peers.Initiator();
    HandshakeState resp = peers.Responder();
    EXPECT_TRUE(c.run(init, resp).Is(kHandshakeState));
  }
}

TEST(NoiseHandshakeTest, CreateChecksKeys) {
  Peers peers;
  struct Case {
    const char* name;
    std::function<void(HandshakeConfig&)> change;
  };
  // Each case breaks one rule of a valid initiator configuration. Create must return kBadKey for
  // all of them.
  const std::vector<Case> cases = {
      {"no local static key", [](HandshakeConfig& c) { c.localStatic.reset(); }},
      {"initiator without the responder's key", [](HandshakeConfig& c) { c.remoteStatic.clear(); }},
      {"responder key too short", [](HandshakeConfig& c) { c.remoteStatic.pop_back(); }},
      {"responder given a remote key", [](HandshakeConfig& c) { c.role = Role::kResponder; }},
      {"fixed ephemeral too short", [](HandshakeConfig& c) { c.fixedEphemeral = core::SecretBytes(Bytes(31)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeConfig cfg;
    cfg.role = Role::kInitiator;
    cfg.localStatic = Pair(peers.initStatic.priv().bytes());
    cfg.remoteStatic = peers.respStatic.pub();
    c.change(cfg);
    EXPECT_TRUE(HandshakeState::Create(std::move(cfg)).error().Is(kBadKey));
  }
  EXPECT_TRUE(KeyPair::FromPrivate(Bytes(31)).error().Is(kBadKey));
}

// ---- CipherState ----

CipherState Keyed(uint8_t fill = 7) { return std::move(CipherState::WithKey(Bytes(kKeySize, fill))).value(); }

TEST(CipherStateTest, RefusesTheReservedNonce) {
  CipherState enc = Keyed();
  // Starting one below the reserved value leaves exactly one usable nonce.
  enc.SetNonce(CipherState::kMaxNonce - 1);
  auto last = enc.EncryptWithAd({}, Text("last"));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(enc.nonce(), CipherState::kMaxNonce);
  EXPECT_TRUE(enc.EncryptWithAd({}, Text("more")).error().Is(kNonceExhausted));

  CipherState dec = Keyed();
  dec.SetNonce(CipherState::kMaxNonce - 1);
  EXPECT_TRUE(dec.DecryptWithAd({}, *last).ok());
  // The decryptor also reaches kMaxNonce after one message, so the same ciphertext is refused with
  // the nonce error, not an authentication error.
  EXPECT_TRUE(dec.DecryptWithAd({}, *last).error().Is(kNonceExhausted));
}

TEST(CipherStateTest, DecryptFailures) {
  struct Case {
    const char* name;
    std::function<void(Bytes& ct, Bytes& ad)> change;
  };
  const std::vector<Case> cases = {
      {"tag changed", [](Bytes& ct, Bytes&) { ct.back() ^= 1; }},
      {"body changed", [](Bytes& ct, Bytes&) { ct.front() ^= 1; }},
      {"other associated data", [](Bytes&, Bytes& ad) { ad = Text("other"); }},
      {"shorter than a tag", [](Bytes& ct, Bytes&) { ct.resize(kTagSize - 1); }},
      {"empty", [](Bytes& ct, Bytes&) { ct.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherState enc = Keyed();
    CipherState dec = Keyed();
    const Bytes ad = Text("ad");
    auto ct = enc.EncryptWithAd(ad, Text("secret"));
    ASSERT_TRUE(ct.ok());
    Bytes badCt = *ct;
    Bytes badAd = ad;
    c.change(badCt, badAd);
    EXPECT_TRUE(dec.DecryptWithAd(badAd, badCt).error().Is(kDecryptFailed));
    // A forged message uses up no nonce: the genuine one still opens.
    EXPECT_EQ(dec.nonce(), 0u);
    auto pt = dec.DecryptWithAd(ad, *ct);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(*pt, Text("secret"));
  }
}

TEST(CipherStateTest, ReplayedMessageFails) {
  CipherState enc = Keyed();
  CipherState dec = Keyed();
  auto ct = enc.EncryptWithAd({}, Text("once"));
  ASSERT_TRUE(dec.DecryptWithAd({}, *ct).ok());
  // A replay fails because the receiver has moved to nonce 1, while the ciphertext was made under
  // nonce 0.
  EXPECT_TRUE(dec.DecryptWithAd({}, *ct).error().Is(kDecryptFailed));
}

TEST(CipherStateTest, WithoutKeyPassesThrough) {
  CipherState cs;
  EXPECT_FALSE(cs.HasKey());
  EXPECT_EQ(*cs.EncryptWithAd(Text("ad"), Text("plain")), Text("plain"));
  EXPECT_EQ(*cs.DecryptWithAd(Text("ad"), Text("plain")), Text("plain"));
  // WithKey refuses a 31-byte key, unlike the empty key that a default-constructed state holds.
  EXPECT_TRUE(CipherState::WithKey(Bytes(31)).error().Is(kBadKey));
}

TEST(CipherStateTest, Rekey) {
  CipherState a = Keyed();
  CipherState b = Keyed();
  // stale keeps the original key, so it shows that Rekey really changed the key. b shows that two
  // peers rekeying the same key stay in step.
  CipherState stale = Keyed();
  ASSERT_TRUE(a.Rekey().ok());
  ASSERT_TRUE(b.Rekey().ok());
  auto ct = a.EncryptWithAd({}, Text("after rekey"));
  ASSERT_TRUE(ct.ok());
  EXPECT_TRUE(stale.DecryptWithAd({}, *ct).error().Is(kDecryptFailed));
  auto pt = b.DecryptWithAd({}, *ct);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(*pt, Text("after rekey"));
}

}  // namespace
}  // namespace qmh::securechan
