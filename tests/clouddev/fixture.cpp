/*
 * Shared fixture for the qmh-cloud tests. SetUp starts a fresh service per test with Options() and
 * builds a computer client, a phone client and a TestAPI on its base URL. TearDown expects a clean
 * exit and prints the log when the test failed. Socket wraps a WebSocket: Await hands back the
 * first message matching a type and an optional predicate, and parks every other message in
 * pending_ for later Await calls. all_ keeps every parsed message for Seen. NewOwner chains
 * account, devices, tokens and connections; Pair builds on it with offer, claim, link_pending
 * check, a three-step PAKE relayed through the service, approval, and link_active.
 */
#include "fixture.h"

#include <sodium.h>

#include <fmt/format.h>

#include <iostream>

#include "cloud/keys.h"
#include "cloud/records.h"
#include "proto/pake.h"
#include "proto/proto.h"
#include "proto/secrets.h"

namespace qmh::e2e {

core::Context Bg() { return core::Context::Background(); }

DeviceKeys DeviceKeys::New() {
  // sodium_init returns 0 on the first call and 1 on later ones, and is negative only on failure.
  // Each call therefore yields a new Ed25519 signing pair and a new X25519 pair.
  EXPECT_GE(sodium_init(), 0);
  DeviceKeys k;
  k.signPriv = core::SecretBytes(core::Bytes(crypto_sign_SECRETKEYBYTES));
  k.signPub.resize(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_keypair(k.signPub.data(), k.signPriv.data());
  k.dhPriv = core::SecretBytes(core::Bytes(crypto_box_SECRETKEYBYTES));
  k.dhPub.resize(crypto_box_PUBLICKEYBYTES);
  crypto_box_keypair(k.dhPub.data(), k.dhPriv.data());
  return k;
}

// Returns "" for a non-object, a missing key or a non-string value, so an absent field and an
// empty string look the same.
std::string Str(const core::Json& msg, std::string_view key) {
  if (!msg.is_object()) return "";
  auto it = msg.find(std::string(key));
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

const core::Json& Member(const core::Json& msg, std::string_view key) {
  // Returning a static null reference lets calls nest, as in Member(Member(m, "data"), "step"),
  // without any member existing.
  static const core::Json kNull;
  if (!msg.is_object()) return kNull;
  auto it = msg.find(std::string(key));
  return it != msg.end() ? *it : kNull;
}

std::string Describe(const core::Error& err) {
  if (err.ok()) return "ok";
  // API errors become "STATUS code", for example "401 unauthorized"; other errors keep their text,
  // and success becomes "ok".
  if (const cloud::APIError* e = cloud::AsAPIError(err)) return fmt::format("{} {}", e->status, e->code);
  return err.text();
}

core::Error Socket::Send(const core::Json& msg) { return SendText(core::DumpJson(msg)); }

core::Error Socket::SendText(std::string_view text) {
  // Each write is bounded by kEventLimit, and its context is cancelled once the write returns.
  auto [ctx, cancel] = core::Context::WithTimeout(Bg(), kEventLimit);
  core::Error err = conn_->Write(ctx, text);
  cancel();
  return err;
}

core::Result<core::Json> Socket::ReadOne(const core::Context& ctx) {
  auto text = conn_->Read(ctx);
  if (!text.ok()) return text.error();
  auto j = core::ParseJson(*text);
  if (!j.ok()) return core::Error::Wrap("message from the service is not JSON: " + *text, j.error());
  // Every parsed message is recorded before it is returned, so Seen also lists messages that Await
  // claimed.
  all_.push_back(*j);
  return std::move(*j);
}

core::Result<core::Json> Socket::Await(std::string_view t, const Match& match, std::chrono::milliseconds limit) {
  auto fits = [&](const core::Json& m) { return Str(m, "t") == t && (!match || match(m)); };
  // Messages parked by earlier calls are searched first, in arrival order, before anything new is
  // read.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (fits(*it)) {
      core::Json m = std::move(*it);
      pending_.erase(it);
      return m;
    }
  }
  auto [ctx, cancel] = core::Context::WithTimeout(Bg(), limit);
  for (;;) {
    auto m = ReadOne(ctx);
    if (!m.ok()) {
      cancel();
      std::string got;
      for (const auto& p : pending_) got += "\n  " + core::DumpJson(p);
      // On timeout or a read failure, the error lists every unclaimed message, or " none", to show
      // what arrived instead.
      return core::Error::Wrap(fmt::format("waiting for \"{}\" (unclaimed:{})", t, got.empty() ? " none" : got),
                               m.error());
    }
    if (fits(*m)) {
      cancel();
      return std::move(*m);
    }
    // A non-matching message stays available for a later Await with another type or predicate.
    pending_.push_back(std::move(*m));
  }
}

core::Error Socket::Sync(std::chrono::milliseconds limit) {
  // The counter makes each ping id unique. Anything the service sent before the matching pong is
  // parked in pending_, so Sync acts as an ordering barrier.
  const std::string id = fmt::format("sync-{}", ++pings_);
  if (auto err = Send({{"t", "ping"}, {"id", id}})) return err;
  auto pong = Await("pong", [&](const core::Json& m) { return Str(m, "id") == id; }, limit);
  return pong.ok() ? core::Error() : pong.error();
}

core::Result<std::string> Socket::AwaitEnd(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = core::Context::WithTimeout(Bg(), limit);
  for (;;) {
    auto m = ReadOne(ctx);
    if (m.ok()) {
      pending_.push_back(std::move(*m));
      continue;
    }
    // done() is read before cancel(), so it reflects only the deadline. Hitting the deadline means
    // the connection stayed open (an error); any other read failure is the end, returned as its
    // text.
    const bool timedOut = ctx.done();
    cancel();
    if (timedOut) return core::Error::Wrap("the connection is still open", m.error());
    return m.error().text();
  }
}

core::Result<std::string> Socket::NextText(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = core::Context::WithTimeout(Bg(), limit);
  // Returns the raw frame unparsed, without recording it in all_ or pending_.
  auto text = conn_->Read(ctx);
  cancel();
  return text;
}

std::vector<core::Json> Socket::Seen(std::string_view t) const {
  std::vector<core::Json> out;
  for (const auto& m : all_) {
    if (Str(m, "t") == t) out.push_back(m);
  }
  return out;
}

void CloudTest::SetUp() {
  auto s = CloudService::Start(Options());
  // ASSERT_OK returns from SetUp on failure and leaves svc_ null, which TearDown checks for.
  ASSERT_OK(s);
  svc_ = std::move(*s);
  pc_ = cloud::Client::New(svc_->Base());
  phone_ = cloud::PhoneClient::New(svc_->Base());
  api_ = std::make_unique<TestAPI>(pc_);
}

void CloudTest::TearDown() {
  if (!svc_) return;
  const auto status = svc_->Stop();
  // An exit status of 0 is expected; nullopt, meaning it did not stop within kStopLimit, also
  // fails here.
  EXPECT_EQ(status, 0) << "qmh-cloud did not stop cleanly";
  if (HasFailure()) std::cerr << "qmh-cloud log:\n" << svc_->Log();
  svc_.reset();
}

// The counter belongs to the fixture instance, and each test gets its own service, so addresses
// are unique within that service: anna.1@, anna.2@ and so on.
std::string CloudTest::NewEmail() { return fmt::format("anna.{}@example.com", ++emails_); }

core::Result<std::string> CloudTest::NewAccount(const std::string& email, const std::string& password) {
  // Registers, reads the mailed code through the test routes, then verifies with it. Verify's
  // result, the session, is returned.
  if (auto err = pc_.Register(Bg(), "Anna", "Nowak", email, password, "pl")) return err;
  auto mail = api_->LastMail(email);
  if (!mail.ok()) return mail.error();
  return pc_.Verify(Bg(), email, mail->code, password);
}

core::Result<Device> CloudTest::NewPC(std::string_view session, std::string_view name) {
  // The id starts as a default UUID and is replaced by the one the service assigns.
  Device d{core::UUID(), DeviceKeys::New(), std::string(name), ""};
  auto id = pc_.RegisterPC(Bg(), session, name, d.keys.signPriv.bytes(), d.keys.dhPub);
  if (!id.ok()) return id.error();
  d.id = *id;
  auto tok = pc_.DeviceToken(Bg(), d.keys.signPriv.bytes(), d.id);
  if (!tok.ok()) return tok.error();
  d.token = tok->token;
  return d;
}

core::Result<Device> CloudTest::NewPhone(std::string_view session, std::string_view name) {
  Device d{core::UUID(), DeviceKeys::New(), std::string(name), ""};
  auto id = phone_.Register(Bg(), session, name, d.keys.signPriv.bytes(), d.keys.dhPub);
  if (!id.ok()) return id.error();
  d.id = *id;
  auto tok = phone_.DeviceToken(Bg(), d.keys.signPriv.bytes(), d.id);
  if (!tok.ok()) return tok.error();
  d.token = tok->token;
  return d;
}

core::Result<std::unique_ptr<Socket>> CloudTest::Connect(const Device& d) {
  // Both kinds of device dial through the computer client; the token alone decides which device
  // connects.
  auto conn = pc_.DialWS(Bg(), d.token);
  if (!conn.ok()) return conn.error();
  return std::make_unique<Socket>(std::move(*conn));
}

core::Result<Owner> CloudTest::NewOwner() {
  Owner o;
  o.email = NewEmail();
  o.password = "korale-Wisla-2024";
  auto session = NewAccount(o.email, o.password);
  if (!session.ok()) return session.error();
  o.session = *session;
  auto pc = NewPC(o.session);
  if (!pc.ok()) return pc.error();
  o.pc = std::move(*pc);
  auto phone = NewPhone(o.session);
  if (!phone.ok()) return phone.error();
  o.phone = std::move(*phone);
  // Each connection must deliver "hello" before the next step, so later Awaits do not see the
  // greeting.
  for (auto [d, ws] : {std::pair{&o.pc, &o.pcWS}, std::pair{&o.phone, &o.phoneWS}}) {
    auto conn = Connect(*d);
    if (!conn.ok()) return conn.error();
    *ws = std::move(*conn);
    auto hello = (*ws)->Await("hello");
    if (!hello.ok()) return hello.error();
  }
  // The computer learns that the phone came: after that nothing about the start is
  // left in flight.
  auto came = o.pcWS->Await("presence", [&](const core::Json& m) { return Str(m, "from") == o.phone.id.String(); });
  if (!came.ok()) return came.error();
  return o;
}

core::Result<Offer> CloudTest::NewOffer(const Device& pc) {
  Offer offer;
  // A random QR secret of kSecretSize bytes, from which the claim key is derived.
  offer.qrSecret.resize(proto::kSecretSize);
  core::RandomBytes(offer.qrSecret.data(), offer.qrSecret.size());
  auto claim = proto::ClaimKey(offer.qrSecret);
  if (!claim.ok()) return claim.error();
  offer.claimKey = claim->bytes();
  // The service receives only the SHA-256 of the claim key when the pairing is created; the phone
  // later presents the key itself in Claim.
  core::Bytes hash(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(hash.data(), offer.claimKey.data(), offer.claimKey.size());
  auto reply = pc_.CreatePairing(Bg(), pc.token, hash);
  if (!reply.ok()) return reply.error();
  offer.pairingID = reply->pairingID;
  offer.expiresAt = reply->expiresAt;
  return offer;
}

namespace {

// "pake" payload members as bytes.
core::Result<core::Bytes> PakeBytes(const core::Json& msg, const char* member) {
  // Reads data.<member> as Base64 bytes. A missing or non-string member becomes an error that
  // includes the whole message.
  const core::Json& v = Member(Member(msg, "data"), member);
  if (!v.is_string()) return core::Error::New(fmt::format("pake without \"{}\": {}", member, core::DumpJson(msg)));
  return proto::UnB64(v.get<std::string>());
}

core::Error CheckEnvelope(const core::Json& msg, const Device& from, const core::UUID& link, int step) {
  // The relayed message must name the expected sender and link and carry an integer data.step
  // equal to step, so a reordered or misrouted step is caught.
  const core::Json& s = Member(Member(msg, "data"), "step");
  if (Str(msg, "from") != from.id.String() || Str(msg, "link") != link.String() || !s.is_number_integer() ||
      s.get<int>() != step) {
    return core::Error::New(fmt::format("pake step {} from {} on link {} expected, got {}", step, from.name,
                                        link.String(), core::DumpJson(msg)));
  }
  return {};
}

}  // namespace

core::Result<core::Json> CloudTest::AwaitPending(Owner& o, const Offer& offer, const core::UUID& link) {
  auto msg = o.pcWS->Await("link_pending");
  if (!msg.ok()) return msg.error();
  const core::Json& m = *msg;
  const core::Json& data = Member(m, "data");
  // link_pending must name the claiming phone, this link, the offer's pairing id and the phone's
  // current name.
  if (Str(m, "from") != o.phone.id.String() || Str(m, "link") != link.String() || !data.is_object() ||
      Str(data, "pairing_id") != offer.pairingID.String() || Str(data, "name") != o.phone.name) {
    return core::Error::New("link_pending does not name the phone, link, pairing and name: " + core::DumpJson(m));
  }
  // The keys' signature is checked first; then they must equal the keys the phone registered, byte
  // for byte.
  auto keys = cloud::VerifyWireKeys(Str(data, "sign_pub"), Str(data, "dh_pub"), Str(data, "dh_sig"));
  if (!keys.ok()) return core::Error::Wrap("link_pending keys", keys.error());
  if (keys->signPub != o.phone.keys.signPub || keys->dhPub != o.phone.keys.dhPub) {
    return core::Error::New("link_pending carries keys other than the phone registered");
  }
  return m;
}

core::Error CloudTest::ExchangeAndApprove(Owner& o, const Offer& offer, const core::UUID& link,
                                          std::span<const uint8_t> pakePassword) {
  // Both sides build the same context from both signing keys, the pairing id and the link.
  const proto::PakeContext ctx{o.phone.keys.signPub, o.pc.keys.signPub, offer.pairingID, link};
  auto phone = proto::PhonePake::Start(pakePassword, ctx);
  if (!phone.ok()) return phone.error();

  // Step 1, phone to computer, with the link named.
  const core::Json step1 = {{"t", "pake"},
                            {"to", o.pc.id.String()},
                            {"link", link.String()},
                            {"data", {{"step", 1}, {"a", proto::B64(phone->A())}}}};
  if (auto err = o.phoneWS->Send(step1)) return err;
  auto m1 = o.pcWS->Await("pake");
  if (!m1.ok()) return m1.error();
  if (auto err = CheckEnvelope(*m1, o.phone, link, 1)) return err;
  auto a = PakeBytes(*m1, "a");
  if (!a.ok()) return a.error();
  // The computer's side answers step 1 with B and its confirmation value, which are sent in step
  // 2.
  auto pcSide = proto::PCRespond(pakePassword, *a, ctx);
  if (!pcSide.ok()) return pcSide.error();

  // Step 2, computer to phone, without "link" as the agent sends it.
  const core::Json step2 = {
      {"t", "pake"},
      {"to", o.phone.id.String()},
      {"data", {{"step", 2}, {"b", proto::B64(pcSide->B)}, {"c", proto::B64(pcSide->confirm)}}}};
  if (auto err = o.pcWS->Send(step2)) return err;
  auto m2 = o.phoneWS->Await("pake");
  if (!m2.ok()) return m2.error();
  // Step 2 leaves out "link", yet CheckEnvelope still requires it on the delivered message.
  if (auto err = CheckEnvelope(*m2, o.pc, link, 2)) return err;
  auto b = PakeBytes(*m2, "b");
  auto c = PakeBytes(*m2, "c");
  if (!b.ok()) return b.error();
  if (!c.ok()) return c.error();
  // Finish takes B and the computer's confirmation, and yields the phone's own confirmation for
  // step 3.
  auto session = phone->Finish(*b, *c);
  if (!session.ok()) return session.error();

  // Step 3, the phone's confirmation.
  const core::Json step3 = {{"t", "pake"},
                            {"to", o.pc.id.String()},
                            {"link", link.String()},
                            {"data", {{"step", 3}, {"c", proto::B64(session->confirm)}}}};
  if (auto err = o.phoneWS->Send(step3)) return err;
  auto m3 = o.pcWS->Await("pake");
  if (!m3.ok()) return m3.error();
  if (auto err = CheckEnvelope(*m3, o.phone, link, 3)) return err;
  auto c3 = PakeBytes(*m3, "c");
  if (!c3.ok()) return c3.error();
  // Approval is sent only after the computer has verified the phone's step-3 confirmation.
  if (!pcSide->pake.PCVerify(*c3)) return core::Error::New("the phone's confirmation does not verify");
  return pc_.ApproveLink(Bg(), o.pc.token, o.phone.keys.signPub, link, offer.pairingID, o.pc.keys.signPriv.bytes());
}

core::Result<core::UUID> CloudTest::Pair(Owner& o) {
  auto offer = NewOffer(o.pc);
  if (!offer.ok()) return offer.error();
  auto link = phone_.Claim(Bg(), o.phone.token, offer->pairingID, offer->claimKey);
  if (!link.ok()) return link.error();
  if (auto pending = AwaitPending(o, *offer, *link); !pending.ok()) return pending.error();
  // A random secret is combined with the offer's QR secret to form the PAKE password.
  core::Bytes pwSecret(proto::kSecretSize);
  core::RandomBytes(pwSecret.data(), pwSecret.size());
  auto pakePassword = proto::PakePassword(pwSecret, offer->qrSecret);
  if (!pakePassword.ok()) return pakePassword.error();
  if (auto err = ExchangeAndApprove(o, *offer, *link, pakePassword->bytes())) return err;
  // Waits for link_active on the phone's socket for this particular link before returning its id.
  auto active = o.phoneWS->Await("link_active", [&](const core::Json& m) { return Str(m, "link") == link->String(); });
  if (!active.ok()) return active.error();
  return *link;
}

}  // namespace qmh::e2e
