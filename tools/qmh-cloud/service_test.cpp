/*
 * Drives a Service end to end through its public entry points (Handle for HTTP, then AdmitWS,
 * Attach, OnMessage and Detach for signalling), using a manual clock, captured mail and fake
 * WebSocket peers. The fixture's helpers build state in the order the service requires: a verified
 * account session from register plus the mailed code, then devices registered with that session,
 * then device tokens got by signing a challenge nonce, then pairing offers claimed by a phone and
 * approved by the computer with a second signed nonce. FakePeer records everything the hub pushes
 * to a connection, so tests compare exact message lists. The cur_ pointer lets the same helpers
 * talk to a second Service that shares the clock and the mail list.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include "cloud/keys.h"
#include "core/time.h"
#include "proto/kdf.h"
#include "proto/secrets.h"
#include "testutil.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::TestKeys;

// The one password every test account registers with and logs in with; register calls expect 200,
// so it must pass the service's password rules.
constexpr const char* kPw = "dobre-haslo-1";

// A signalling connection as the hub sees it, recording what it gets.
struct FakePeer : Peer {
  // Texts in the order the hub sent them; Take empties it, and tests that need raw text read it
  // directly.
  std::vector<std::string> sent;
  // The last close code given, 0 while Close was never called; the replacement test compares it
  // with kCloseReplaced.
  int closed = 0;
  // Set only by Abort, which the test drop road triggers.
  bool aborted = false;
  void Send(std::string text) override { sent.push_back(std::move(text)); }
  void Close(int code, std::string) override { closed = code; }
  void Abort() override { aborted = true; }

  // The messages received so far, parsed, and forgotten.
  std::vector<Json> Take() {
    // Json::parse throws on a text that is not JSON, so Take suits only connections that get JSON;
    // TestSend reads sent directly for that reason.
    std::vector<Json> out;
    for (const auto& s : sent) out.push_back(Json::parse(s));
    sent.clear();
    return out;
  }
};

// What a test needs to act as one device: its keys sign challenges, token is its device bearer,
// and conn stays 0 until Connect stores the number Attach returned, which OnMessage and Detach
// must be given back.
struct Dev {
  core::UUID id;
  TestKeys keys;
  std::string token;
  std::shared_ptr<FakePeer> ws;
  uint64_t conn = 0;
};

// Any status below 300 maps to "ok" without parsing the body; an error body without an "error"
// member yields "(none)", a value no case expects.
std::string ErrorCode(const HttpReply& r) {
  if (r.status < 300) return "ok";
  auto j = Json::parse(r.body);
  return j.value("error", "(none)");
}

class ServiceTest : public ::testing::Test {
 protected:
  // The default service has the test API and TURN both on; clock_ and mails_ are declared before
  // svc_, so they exist when Options reads clock_.Fn() and captures this.
  ServiceTest() : svc_(Options(true, true)) {}

  // Every Service built here shares clock_ and mails_: advancing the clock or reading mails_ works
  // the same whichever service made them.
  ServiceOptions Options(bool testAPI, bool turn) {
    ServiceOptions o;
    o.now = clock_.Fn();
    o.cost = testing::kCheapCost;
    o.testAPI = testAPI;
    if (turn) o.turn = TurnConfig{{"turn:127.0.0.1:3478"}, "sekret"};
    // Codes land in mails_ instead of the log, so verify and reset steps read them from
    // mails_.back().
    o.mail = [this](const Mailed& m) { mails_.push_back(m); };
    return o;
  }

  // An empty token sends no Authorization header, and a null body leaves the body empty rather
  // than "{}"; loopback false gives a non-loopback address and clears peerLoopback, which the test
  // roads refuse.
  HttpReply Call(Service& svc, const std::string& method, const std::string& target, const Json* body,
                 const std::string& token = "", bool loopback = true) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    // A given token always gets the "Bearer " prefix here, so callers pass the bare token.
    if (!token.empty()) r.authorization = "Bearer " + token;
    if (body != nullptr) r.body = core::DumpJson(*body);
    r.peerIP = loopback ? "127.0.0.1" : "192.0.2.7";
    r.peerLoopback = loopback;
    return svc.Handle(r);
  }
  // Goes to cur_ with a JSON body, from a loopback address.
  HttpReply Call(const std::string& method, const std::string& target, const Json& body,
                 const std::string& token = "") {
    return Call(*cur_, method, target, &body, token);
  }
  // Goes to cur_ with no body; callers that pass std::string() as the third argument reach this
  // overload, since a string becomes Json only by a user-defined conversion.
  HttpReply Call(const std::string& method, const std::string& target, const std::string& token = "") {
    return Call(*cur_, method, target, nullptr, token);
  }
  static Json Reply(const HttpReply& r) { return Json::parse(r.body); }

  // A confirmed account's session.
  std::string Session(const std::string& email) {
    // Registering mails a verify code, and verifying with that code and the password returns a
    // session token directly, so no login is needed; this relies on the register mail being the
    // latest in mails_.
    EXPECT_EQ(Call("POST", "/v1/account/register",
                   Json{{"first_name", "Ala"}, {"last_name", "Kot"}, {"email", email}, {"password", kPw},
                        {"lang", "pl"}})
                  .status,
              200);
    auto r = Call("POST", "/v1/account/verify", Json{{"email", email}, {"code", mails_.back().code}, {"password", kPw}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Reply(r)["token"].get<std::string>();
  }

  // The four members the device roads read; an empty name draws invalid_name and a dh_sig from
  // other keys draws invalid_keys.
  Json KeysBody(const TestKeys& k, const std::string& name) {
    return Json{{"sign_pub", k.signPub64}, {"dh_pub", k.dhPub64}, {"dh_sig", k.dhSig64}, {"name", name}};
  }

  // A registered device with a token.
  Dev Device(const std::string& session, const std::string& kind) {
    // kind is the path segment, "pc" or "phone"; the name picked here reappears later, for
    // instance as "name" in the link_pending message a claim produces.
    Dev d;
    d.keys = TestKeys::Make();
    auto r = Call("POST", "/v1/devices/" + kind, KeysBody(d.keys, kind == "pc" ? "Laptop" : "Telefon"), session);
    EXPECT_EQ(r.status, 200) << r.body;
    // The device id comes only from the register reply; the token is fetched at once so every Dev
    // is ready to call device roads.
    d.id = *core::UUID::Parse(Reply(r)["device_id"].get<std::string>());
    d.token = Token(d);
    return d;
  }

  std::string Token(const Dev& d) {
    // Two steps: the challenge road, which needs no bearer, returns a nonce; TokenRequestBody
    // signs it with the device's sign key and the token road exchanges it. A nonce works once, so
    // each call asks for a fresh one.
    auto c = Call("POST", "/v1/auth/challenge", Json{{"device_id", d.id.String()}});
    EXPECT_EQ(c.status, 200) << c.body;
    auto body = cloud::TokenRequestBody(d.keys.signPriv, d.id, Reply(c)["nonce"].get<std::string>());
    auto t = Call("POST", "/v1/auth/token", *body);
    EXPECT_EQ(t.status, 200) << t.body;
    return Reply(t)["token"].get<std::string>();
  }

  // AdmitWS must accept the request before Attach is called; the query carries v=1 because AdmitWS
  // refuses a missing or other version.
  void Connect(Dev& d) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/v1/ws?v=1";
    r.authorization = "Bearer " + d.token;
    r.upgrade = true;
    auto admitted = cur_->AdmitWS(r);
    ASSERT_TRUE(std::holds_alternative<clouddev::Device>(admitted)) << std::get<HttpReply>(admitted).body;
    d.ws = std::make_shared<FakePeer>();
    // The address given here is what relayed signal messages later carry as "ip".
    d.conn = cur_->Attach(std::get<clouddev::Device>(admitted), "127.0.0.1", d.ws);
  }
  // Uses the device's current conn, so after a reconnect Say speaks on the new connection.
  void Say(const Dev& d, const Json& msg) { cur_->OnMessage(d.id, d.conn, core::DumpJson(msg)); }

  struct Secret {
    std::string claim64, hash64;
  };
  // 32 random bytes become a claim key through proto::ClaimKey; the computer offers only its
  // SHA-256 in base64, while the phone proves the claim with the key itself.
  static Secret MakeSecret() {
    core::Bytes qr(32);
    core::RandomBytes(qr.data(), qr.size());
    auto ck = proto::ClaimKey(qr);
    return {proto::B64(proto::View(*ck)), proto::B64(*proto::Sha256(proto::View(*ck)))};
  }

  // Pairing offered by `pc` and claimed by `phone`: the pairing and link ids.
  std::pair<std::string, std::string> Claim(const Dev& pc, const Dev& phone) {
    // The offer is made with the computer's token and claimed with the phone's; a claim by the
    // wrong side or another account is refused.
    const Secret s = MakeSecret();
    auto p = Call("POST", "/v1/pairings", Json{{"secret_hash", s.hash64}}, pc.token);
    EXPECT_EQ(p.status, 200) << p.body;
    const std::string pid = Reply(p)["pairing_id"].get<std::string>();
    auto c = Call("POST", "/v1/pairings/" + pid + "/claim", Json{{"claim_key", s.claim64}}, phone.token);
    EXPECT_EQ(c.status, 200) << c.body;
    return {pid, Reply(c)["link_id"].get<std::string>()};
  }

  // The approval signs the link id, the pairing id, the phone's sign key and a link challenge
  // nonce with the computer's sign key; the reply is returned unchecked so callers assert on it.
  HttpReply Approve(const Dev& pc, const Dev& phone, const std::string& pid, const std::string& lid) {
    auto ch = Call("POST", "/v1/links/" + lid + "/challenge", pc.token);
    EXPECT_EQ(ch.status, 200) << ch.body;
    auto body = cloud::ApproveRequestBody(pc.keys.signPriv, *core::UUID::Parse(lid), *core::UUID::Parse(pid),
                                          phone.keys.SignPub(), Reply(ch)["nonce"].get<std::string>());
    return Call("POST", "/v1/links/" + lid + "/approve", *body, pc.token);
  }

  // Advancing it moves every service built from Options, including services made later in a test.
  ManualClock clock_;
  std::vector<Mailed> mails_;
  Service svc_;
  // Tests that build their own service point this at it and must point it back before that service
  // goes out of scope.
  Service* cur_ = &svc_;  // the service the helpers talk to
};

// Every road that needs a token answers 401 before it looks at ids or the body; a path nobody
// serves gets 404, a served path with another method 405, the signalling path without an upgrade
// 426, and login with no body 400.
TEST_F(ServiceTest, RoadsWithoutTheirToken) {
  // A fresh UUID fills the "{}" segments, so the paths match routes but name nothing that exists.
  const std::string id = core::UUID::New().String();
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"GET", "/v1/account", 401, "unauthorized"},
      {"POST", "/v1/devices/pc", 401, "unauthorized"},
      {"POST", "/v1/devices/phone", 401, "unauthorized"},
      {"PATCH", "/v1/devices/" + id, 401, "unauthorized"},
      {"POST", "/v1/pairings", 401, "unauthorized"},
      {"POST", "/v1/pairings/" + id + "/claim", 401, "unauthorized"},
      {"POST", "/v1/links/" + id + "/challenge", 401, "unauthorized"},
      {"POST", "/v1/links/" + id + "/approve", 401, "unauthorized"},
      {"DELETE", "/v1/links/" + id, 401, "unauthorized"},
      {"GET", "/v1/links", 401, "unauthorized"},
      {"GET", "/v1/turn", 401, "unauthorized"},
      {"GET", "/v1/nothing", 404, "not_found"},
      {"GET", "/v1/account/login", 405, "method_not_allowed"},
      {"PUT", "/v1/links/" + id, 405, "method_not_allowed"},
      {"GET", "/v1/ws?v=1", 426, "upgrade_required"},
      {"POST", "/v1/account/login", 400, "bad_request"},  // no body
  };
  for (const auto& c : cases) {
    // An empty token, so no Authorization header is sent.
    auto r = Call(c.method, c.target, std::string());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorCode(r), c.code) << c.method << " " << c.target;
    auto body = Json::parse(r.body);
    // Each refusal carries "message" beside "error".
    EXPECT_TRUE(body.contains("message")) << r.body;
  }
}

// Session tokens and device tokens are not interchangeable in either direction.
TEST_F(ServiceTest, SessionIsNoDeviceTokenAndBack) {
  const std::string session = Session("ala@example.com");
  const Dev pc = Device(session, "pc");
  EXPECT_EQ(Call("GET", "/v1/links", session).status, 401);
  EXPECT_EQ(Call("GET", "/v1/account", pc.token).status, 401);
  // Call adds its own "Bearer " prefix, so the token sent is the session with "Basic " in front,
  // which the account road must not accept.
  EXPECT_EQ(Call("GET", "/v1/account", "Basic " + session).status, 401);
}

TEST_F(ServiceTest, AccountRoads) {
  const std::string session = Session("ala@example.com");
  auto a = Call("GET", "/v1/account", session);
  ASSERT_EQ(a.status, 200);
  const Json j = Reply(a);
  EXPECT_EQ(j["email"], "ala@example.com");
  EXPECT_EQ(j["first_name"], "Ala");
  EXPECT_EQ(j["last_name"], "Kot");
  EXPECT_EQ(j["lang"], "pl");
  EXPECT_TRUE(core::UUID::Parse(j["id"].get<std::string>()).ok());

  // Upper-case letters in the address still find the account registered in lower case.
  auto login = Call("POST", "/v1/account/login", Json{{"email", "ALA@example.com"}, {"password", kPw}});
  ASSERT_EQ(login.status, 200);
  EXPECT_FALSE(Reply(login)["token"].get<std::string>().empty());

  struct Case {
    const char* name;
    const char* target;
    Json body;
    int status;
    const char* code;
  };
  // The cases run in order on one account: the reset request mails a code, the wrong-code case
  // leaves that code usable, and the confirm after the loop relies on it still being the last
  // mail, so the resend for an unregistered address and the refused resend must not mail. A resend
  // for an address with no account still answers 200.
  const Case cases[] = {
      {"wrong password", "/v1/account/login", Json{{"email", "ala@example.com"}, {"password", "zle-haslo-12"}}, 401,
       "invalid_credentials"},
      {"taken", "/v1/account/register",
       Json{{"first_name", "A"}, {"last_name", "K"}, {"email", "ala@example.com"}, {"password", kPw}, {"lang", "pl"}},
       409, "email_taken"},
      {"number for text", "/v1/account/login", Json{{"email", "ala@example.com"}, {"password", 5}}, 400,
       "bad_request"},
      {"reset request", "/v1/account/password-reset/request", Json{{"email", "ala@example.com"}}, 200, "ok"},
      {"reset wrong code", "/v1/account/password-reset/confirm",
       Json{{"email", "ala@example.com"}, {"code", "abcdef"}, {"new_password", "nowe-haslo-12"}}, 400,
       "invalid_code"},
      {"resend", "/v1/account/resend", Json{{"email", "ola@example.com"}, {"lang", "en"}}, 200, "ok"},
      {"bad email", "/v1/account/resend", Json{{"email", "ola"}, {"lang", "en"}}, 400, "invalid_email"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
  }
  auto confirm = Call("POST", "/v1/account/password-reset/confirm",
                      Json{{"email", "ala@example.com"}, {"code", mails_.back().code}, {"new_password", "nowe-haslo-12"}});
  EXPECT_EQ(confirm.status, 200) << confirm.body;
  // A successful confirm answers with the empty object, byte for byte.
  EXPECT_EQ(confirm.body, "{}");
}

TEST_F(ServiceTest, RetryAfterOnRefusals) {
  // kMailsPerWindow resends to one address all succeed; the next one is refused with 429 and a
  // Retry-After of 15 minutes.
  for (std::size_t i = 0; i < kMailsPerWindow; ++i) {
    ASSERT_EQ(Call("POST", "/v1/account/resend", Json{{"email", "ola@example.com"}, {"lang", "pl"}}).status, 200);
  }
  auto r = Call("POST", "/v1/account/resend", Json{{"email", "ola@example.com"}, {"lang", "pl"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ErrorCode(r), "rate_limited");
  EXPECT_EQ(r.retryAfter, 15min);

  // A separate address, so the mail limit on the other one does not touch it.
  Session("ala@example.com");
  // After kLoginFailures wrong passwords even the right one is refused with 423, and Retry-After
  // equals kLockTime.
  for (int i = 0; i < kLoginFailures; ++i) {
    Call("POST", "/v1/account/login", Json{{"email", "ala@example.com"}, {"password", "zle-haslo-12"}});
  }
  auto locked = Call("POST", "/v1/account/login", Json{{"email", "ala@example.com"}, {"password", kPw}});
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(ErrorCode(locked), "account_locked");
  EXPECT_EQ(locked.retryAfter, kLockTime);
}

TEST_F(ServiceTest, DevicesAndTokens) {
  const std::string session = Session("ala@example.com");
  const TestKeys k = TestKeys::Make();
  const TestKeys other = TestKeys::Make();
  Json wrongSig = KeysBody(k, "Laptop");
  // The DH signature must come from the same sign key as the one sent; mixing another key's
  // signature yields invalid_keys.
  wrongSig["dh_sig"] = other.dhSig64;
  auto bad = Call("POST", "/v1/devices/pc", wrongSig, session);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorCode(bad), "invalid_keys");
  EXPECT_EQ(ErrorCode(Call("POST", "/v1/devices/pc", KeysBody(k, ""), session)), "invalid_name");

  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  // A device may rename itself with its own token; another device of the same account gets
  // forbidden.
  EXPECT_EQ(Call("PATCH", "/v1/devices/" + pc.id.String(), Json{{"name", "Biuro"}}, pc.token).status, 200);
  EXPECT_EQ(ErrorCode(Call("PATCH", "/v1/devices/" + pc.id.String(), Json{{"name", "Biuro"}}, phone.token)),
            "forbidden");

  // The device token proofs.
  auto ch = Call("POST", "/v1/auth/challenge", Json{{"device_id", pc.id.String()}});
  const std::string nonce = Reply(ch)["nonce"].get<std::string>();
  auto thief = cloud::TokenRequestBody(other.signPriv, pc.id, nonce);
  auto honest = cloud::TokenRequestBody(pc.keys.signPriv, pc.id, nonce);
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* code;
  };
  // Order matters: the thief's failed attempt uses the nonce, so the honest body with the same
  // nonce then gets invalid_nonce, showing a bad signature still uses up the nonce. A made-up
  // nonce is invalid_nonce, while an unknown device is 404 before any nonce check.
  const Case cases[] = {
      {"wrong signature", *thief, 401, "invalid_signature"},
      {"nonce reused", *honest, 401, "invalid_nonce"},
      {"unknown nonce", *cloud::TokenRequestBody(pc.keys.signPriv, pc.id, proto::B64(core::Bytes(32, 3))), 401,
       "invalid_nonce"},
      {"unknown device",
       *cloud::TokenRequestBody(pc.keys.signPriv, core::UUID::New(), proto::B64(core::Bytes(32, 3))), 404,
       "not_found"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/auth/token", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
  }
  // A fresh challenge and proof give a token whose expires_at is exactly the clock's now plus
  // kDefaultTokenTTL.
  auto t = Call("POST", "/v1/auth/token", *cloud::TokenRequestBody(pc.keys.signPriv, pc.id,
                                                                   Reply(Call("POST", "/v1/auth/challenge",
                                                                              Json{{"device_id", pc.id.String()}}))
                                                                       ["nonce"]
                                                                           .get<std::string>()));
  ASSERT_EQ(t.status, 200);
  const Json tj = Reply(t);
  auto exp = core::Time::Parse(tj["expires_at"].get<std::string>());
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(exp->ToSystem(), clock_.Now() + kDefaultTokenTTL);
  // Advancing exactly the full TTL already ends the token, so the end instant itself counts as
  // expired.
  clock_.Advance(kDefaultTokenTTL);
  EXPECT_EQ(Call("GET", "/v1/links", tj["token"].get<std::string>()).status, 401);
}

TEST_F(ServiceTest, PairingSignallingAndRevocation) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");

  // The hello lists every other device of the account with an online flag; the phone has not
  // connected yet, so it is false.
  Connect(pc);
  auto hello = pc.ws->Take();
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0], Json::parse(R"({"t":"hello","peers":[{"id":")" + phone.id.String() + R"(","online":false}]})"));
  // The phone's hello shows the computer online, and the computer hears a presence message for the
  // phone.
  Connect(phone);
  EXPECT_EQ(phone.ws->Take()[0]["peers"][0], Json::parse(R"({"id":")" + pc.id.String() + R"(","online":true})"));
  EXPECT_EQ(pc.ws->Take(), (std::vector<Json>{Json::parse(R"({"t":"presence","from":")" + phone.id.String() +
                                                          R"(","online":true})")}));

  // A ping's id is echoed in the pong.
  Say(pc, Json{{"t", "ping"}, {"id", "p1"}});
  EXPECT_EQ(pc.ws->Take(), (std::vector<Json>{Json::parse(R"({"t":"pong","id":"p1"})")}));

  // Claim: the computer hears of the phone and its keys.
  const auto [pid, lid] = Claim(pc, phone);
  auto pending = pc.ws->Take();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["t"], "link_pending");
  EXPECT_EQ(pending[0]["from"], phone.id.String());
  EXPECT_EQ(pending[0]["link"], lid);
  EXPECT_EQ(pending[0]["data"], (Json{{"pairing_id", pid}, {"name", "Telefon"}, {"sign_pub", phone.keys.signPub64},
                                      {"dh_pub", phone.keys.dhPub64}, {"dh_sig", phone.keys.dhSig64}}));
  EXPECT_TRUE(cloud::VerifyWireKeys(pending[0]["data"]["sign_pub"].get<std::string>(),
                                    pending[0]["data"]["dh_pub"].get<std::string>(),
                                    pending[0]["data"]["dh_sig"].get<std::string>())
                  .ok());

  // "pake" both ways on the pending link; the computer leaves "link" out.
  Say(phone, Json{{"t", "pake"}, {"to", pc.id.String()}, {"link", lid}, {"data", {{"step", 1}, {"a", "QQ"}}}});
  EXPECT_EQ(pc.ws->Take(), (std::vector<Json>{Json{{"t", "pake"}, {"from", phone.id.String()}, {"link", lid},
                                                  {"data", {{"step", 1}, {"a", "QQ"}}}}}));
  Say(pc, Json{{"t", "pake"}, {"to", phone.id.String()}, {"data", {{"step", 2}}}});
  EXPECT_EQ(phone.ws->Take(), (std::vector<Json>{Json{{"t", "pake"}, {"from", pc.id.String()}, {"link", lid},
                                                     {"data", {{"step", 2}}}}}));

  // No signalling before the approval.
  Say(phone, Json{{"t", "signal"}, {"to", pc.id.String()}, {"id", 9}, {"data", {{"kind", "offer"}}}});
  EXPECT_TRUE(pc.ws->Take().empty());
  EXPECT_EQ(phone.ws->Take(), (std::vector<Json>{Json::parse(R"({"t":"error","id":9,"code":"not_linked"})")}));

  // Approving pushes link_active to the phone.
  auto approved = Approve(pc, phone, pid, lid);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(phone.ws->Take(), (std::vector<Json>{Json{{"t", "link_active"}, {"from", pc.id.String()}, {"link", lid}}}));

  // A relayed signal loses "to" and gains "from" plus "ip", the address the sender's connection
  // was attached with.
  Say(phone, Json{{"t", "signal"}, {"to", pc.id.String()}, {"data", {{"kind", "offer"}}}});
  EXPECT_EQ(pc.ws->Take(), (std::vector<Json>{Json{{"t", "signal"}, {"from", phone.id.String()}, {"ip", "127.0.0.1"},
                                                  {"data", {{"kind", "offer"}}}}}));
  Say(pc, Json{{"t", "signal"}, {"to", phone.id.String()}, {"data", {{"kind", "answer"}}}});
  EXPECT_EQ(phone.ws->Take()[0]["data"]["kind"], "answer");

  // Both sides list the link with the other as peer.
  for (const Dev* d : {&pc, &phone}) {
    auto r = Call("GET", "/v1/links", d->token);
    ASSERT_EQ(r.status, 200);
    const Json links = Reply(r)["links"];
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["link_id"], lid);
    EXPECT_EQ(links[0]["state"], "active");
    const Dev& other = d == &pc ? phone : pc;
    EXPECT_EQ(links[0]["peer"]["id"], other.id.String());
    EXPECT_EQ(links[0]["peer"]["kind"], d == &pc ? "phone" : "pc");
    EXPECT_EQ(links[0]["peer"]["sign_pub"], other.keys.signPub64);
    EXPECT_EQ(links[0]["peer"]["online"], true);
    EXPECT_TRUE(core::Time::Parse(links[0]["created_at"].get<std::string>()).ok());
  }

  // The phone leaves: the computer hears of it.
  svc_.Detach(phone.id, phone.conn);
  EXPECT_EQ(pc.ws->Take(), (std::vector<Json>{Json::parse(R"({"t":"presence","from":")" + phone.id.String() +
                                                          R"(","online":false})")}));
  Say(pc, Json{{"t", "signal"}, {"to", phone.id.String()}, {"data", 1}});
  EXPECT_EQ(pc.ws->Take()[0]["code"], "offline");
  // Reconnecting sends a hello to the phone and presence to the computer; both are thrown away.
  Connect(phone);
  phone.ws->Take();
  pc.ws->Take();

  // Revoking pushes link_revoked to the other side; the link is then gone for both, so the phone's
  // delete is not_found and its signal not_linked.
  auto del = Call("DELETE", "/v1/links/" + lid, pc.token);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(phone.ws->Take(), (std::vector<Json>{Json{{"t", "link_revoked"}, {"from", pc.id.String()}, {"link", lid}}}));
  EXPECT_EQ(ErrorCode(Call("DELETE", "/v1/links/" + lid, phone.token)), "not_found");
  Say(phone, Json{{"t", "signal"}, {"to", pc.id.String()}, {"data", 1}});
  EXPECT_EQ(phone.ws->Take()[0]["code"], "not_linked");
  EXPECT_TRUE(pc.ws->Take().empty());
}

TEST_F(ServiceTest, EveryProofIsChecked) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  const Secret s = MakeSecret();
  const Secret wrong = MakeSecret();
  const std::string pid = Reply(Call("POST", "/v1/pairings", Json{{"secret_hash", s.hash64}}, pc.token))["pairing_id"];

  auto claim = [&](const std::string& key) {
    return Call("POST", "/v1/pairings/" + pid + "/claim", Json{{"claim_key", key}}, phone.token);
  };
  // A wrong claim key is 403 invalid_claim.
  EXPECT_EQ(ErrorCode(claim(wrong.claim64)), "invalid_claim");
  EXPECT_EQ(claim(wrong.claim64).status, 403);
  // The offering computer cannot claim its own offer, and a phone cannot make one.
  EXPECT_EQ(ErrorCode(Call("POST", "/v1/pairings/" + pid + "/claim", Json{{"claim_key", s.claim64}}, pc.token)),
            "forbidden");
  EXPECT_EQ(ErrorCode(Call("POST", "/v1/pairings", Json{{"secret_hash", s.hash64}}, phone.token)), "forbidden");

  // Advancing exactly kPairingLifetime is enough for the claim to be refused with 410.
  clock_.Advance(kPairingLifetime);
  auto late = claim(s.claim64);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(ErrorCode(late), "pairing_expired");

  // A computer's approval with a wrong signature, a reused and an unknown nonce.
  const auto [pid2, lid] = Claim(pc, phone);
  auto ch = Call("POST", "/v1/links/" + lid + "/challenge", pc.token);
  const std::string nonce = Reply(ch)["nonce"];
  // A signature by unrelated keys is 403 invalid_signature and uses up the nonce, so the honest
  // body with that nonce is then invalid_nonce.
  auto forged = cloud::ApproveRequestBody(TestKeys::Make().signPriv, *core::UUID::Parse(lid),
                                          *core::UUID::Parse(pid2), phone.keys.SignPub(), nonce);
  auto r = Call("POST", "/v1/links/" + lid + "/approve", *forged, pc.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorCode(r), "invalid_signature");
  auto honest = cloud::ApproveRequestBody(pc.keys.signPriv, *core::UUID::Parse(lid), *core::UUID::Parse(pid2),
                                          phone.keys.SignPub(), nonce);
  EXPECT_EQ(ErrorCode(Call("POST", "/v1/links/" + lid + "/approve", *honest, pc.token)), "invalid_nonce");
  auto unknown = cloud::ApproveRequestBody(pc.keys.signPriv, *core::UUID::Parse(lid), *core::UUID::Parse(pid2),
                                           phone.keys.SignPub(), proto::B64(core::Bytes(32, 5)));
  EXPECT_EQ(ErrorCode(Call("POST", "/v1/links/" + lid + "/approve", *unknown, pc.token)), "invalid_nonce");
  // Only the computer may ask for a link challenge; a fresh one then approves.
  EXPECT_EQ(ErrorCode(Call("POST", "/v1/links/" + lid + "/challenge", phone.token)), "forbidden");
  EXPECT_EQ(Approve(pc, phone, pid2, lid).status, 200);
}

// Knowing the claim key is not enough: a phone of another account is forbidden.
TEST_F(ServiceTest, PhoneOfAnotherAccountCannotClaim) {
  Dev pc = Device(Session("ala@example.com"), "pc");
  Dev stranger = Device(Session("ola@example.com"), "phone");
  const Secret s = MakeSecret();
  const std::string pid = Reply(Call("POST", "/v1/pairings", Json{{"secret_hash", s.hash64}}, pc.token))["pairing_id"];
  auto r = Call("POST", "/v1/pairings/" + pid + "/claim", Json{{"claim_key", s.claim64}}, stranger.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorCode(r), "forbidden");
}

TEST_F(ServiceTest, RelayRefusals) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  Dev stranger = Device(Session("ola@example.com"), "phone");
  Connect(pc);
  Connect(phone);
  Connect(stranger);
  const auto [pid, lid] = Claim(pc, phone);
  ASSERT_EQ(Approve(pc, phone, pid, lid).status, 200);
  // Drops the hellos, presence and link_active messages, so each case starts from empty queues.
  for (Dev* d : {&pc, &phone, &stranger}) d->ws->Take();

  struct Case {
    const char* name;
    Dev* from;
    Json msg;
    const char* code;  // the error the sender hears; "" for silence
  };
  // At the limit as sent; "from" and "ip" make it longer than the receiver accepts.
  const std::string big(kMaxWSMessage - 68, 'x');
  // A missing or non-UUID "to" or a non-string "link" is bad_message; a device of another account
  // is not_linked even when naming a real link; an unknown type is dropped without a reply. No
  // case may reach the computer.
  Case cases[] = {
      {"no to", &phone, Json{{"t", "signal"}, {"data", 1}}, "bad_message"},
      {"bad to", &phone, Json{{"t", "signal"}, {"to", "x"}}, "bad_message"},
      {"bad link", &phone, Json{{"t", "pake"}, {"to", pc.id.String()}, {"link", 3}}, "bad_message"},
      {"stranger signals", &stranger, Json{{"t", "signal"}, {"to", pc.id.String()}, {"data", 1}}, "not_linked"},
      {"stranger pakes", &stranger, Json{{"t", "pake"}, {"to", pc.id.String()}, {"data", 1}}, "not_linked"},
      {"link of others", &stranger, Json{{"t", "pake"}, {"to", pc.id.String()}, {"link", lid}}, "not_linked"},
      {"too big once relayed", &phone, Json{{"t", "signal"}, {"to", pc.id.String()}, {"data", big}}, "too_big"},
      {"unknown type", &phone, Json{{"t", "shout"}, {"to", pc.id.String()}}, ""},
  };
  for (const auto& c : cases) {
    Say(*c.from, c.msg);
    auto got = c.from->ws->Take();
    // An empty code means the sender must hear nothing at all.
    if (*c.code == '\0') {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0]["t"], "error") << c.name;
      EXPECT_EQ(got[0]["code"], c.code) << c.name;
    }
    EXPECT_TRUE(pc.ws->Take().empty()) << c.name;
  }
  // Text that is not JSON, and a message on a connection number that is not the phone's, both go
  // unanswered.
  svc_.OnMessage(phone.id, phone.conn, "not json");
  svc_.OnMessage(phone.id, phone.conn + 1000, R"({"t":"ping"})");  // not its connection
  EXPECT_TRUE(phone.ws->Take().empty());
}

TEST_F(ServiceTest, NewConnectionReplacesOld) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  Connect(pc);
  Connect(phone);
  // The old peer and number are kept to check that a second Connect closes the first connection
  // with kCloseReplaced and that later calls on its number do nothing.
  auto old = phone.ws;
  const uint64_t oldConn = phone.conn;
  // Clears the presence from the first connect; the empty queue checked below then covers both the
  // reconnect and the old Detach.
  pc.ws->Take();
  Connect(phone);
  EXPECT_EQ(old->closed, kCloseReplaced);
  svc_.OnMessage(phone.id, oldConn, R"({"t":"ping"})");
  svc_.Detach(phone.id, oldConn);
  EXPECT_TRUE(pc.ws->Take().empty()) << "no presence for a replaced connection";
}

TEST_F(ServiceTest, AdmitWS) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  struct Case {
    const char* name;
    std::string target, auth;
    int status;
    const char* code;
  };
  // The version must be v=1, wherever it sits in the query; the bearer scheme is matched in any
  // case, as "bearer" shows; a session token is refused.
  const Case cases[] = {
      {"no version", "/v1/ws", "Bearer " + pc.token, 400, "unsupported_version"},
      {"other version", "/v1/ws?v=2", "Bearer " + pc.token, 400, "unsupported_version"},
      {"no token", "/v1/ws?v=1", "", 401, "unauthorized"},
      {"session token", "/v1/ws?v=1", "Bearer " + session, 401, "unauthorized"},
      {"good", "/v1/ws?x=1&v=1", "bearer " + pc.token, 0, "ok"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "GET";
    r.target = c.target;
    r.authorization = c.auth;
    r.upgrade = true;
    auto got = svc_.AdmitWS(r);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<clouddev::Device>(got)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpReply>(got)) << c.name;
      EXPECT_EQ(std::get<HttpReply>(got).status, c.status) << c.name;
      EXPECT_EQ(ErrorCode(std::get<HttpReply>(got)), c.code) << c.name;
    }
  }
}

// The URLs come from TurnConfig, the part of the username after its first ':' is the device id,
// the ttl is 86400 and a credential is present.
TEST_F(ServiceTest, Turn) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  auto r = Call("GET", "/v1/turn", pc.token);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Reply(r);
  EXPECT_EQ(j["urls"], Json::array({"turn:127.0.0.1:3478"}));
  EXPECT_EQ(j["username"].get<std::string>().substr(j["username"].get<std::string>().find(':') + 1), pc.id.String());
  EXPECT_EQ(j["ttl"], 86400);
  EXPECT_FALSE(j["credential"].get<std::string>().empty());

  // A service without TURN still demands a token first, so the token check comes before TURN
  // availability.
  Service bare(Options(false, false));
  HttpRequest req;
  req.method = "GET";
  req.target = "/v1/turn";
  // Without TURN the road still wants a token first.
  EXPECT_EQ(bare.Handle(req).status, 401);
}

TEST_F(ServiceTest, TurnUnavailable) {
  // The account and device are made on the bare service itself, since tokens of svc_ would not be
  // known there.
  Service bare(Options(false, false));
  cur_ = &bare;
  Dev pc = Device(Session("ala@example.com"), "pc");
  auto r = Call("GET", "/v1/turn", pc.token);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorCode(r), "turn_unavailable");
  cur_ = &svc_;
}

TEST_F(ServiceTest, TestRoadsNeedTheFlagAndLoopback) {
  Service plain(Options(false, false));
  const Json body{{"email", "ala@example.com"}};
  // Without the test flag the road is 404, and from a non-loopback address it is 404 even with the
  // flag.
  EXPECT_EQ(Call(plain, "POST", "/test/mail", &body).status, 404);
  EXPECT_EQ(Call(svc_, "POST", "/test/mail", &body, "", false).status, 404);
  // Before anything is mailed to the address the road answers not_found; afterwards it returns the
  // last code and its purpose, "verify" for a registration.
  EXPECT_EQ(ErrorCode(Call(svc_, "POST", "/test/mail", &body)), "not_found");  // nothing mailed yet
  Session("ala@example.com");
  auto r = Call(svc_, "POST", "/test/mail", &body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Reply(r)["code"], mails_.back().code);
  EXPECT_EQ(Reply(r)["purpose"], "verify");
  EXPECT_EQ(Call(svc_, "POST", "/test/mail", &body, "", false).status, 404);
}

TEST_F(ServiceTest, TestFail) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  // The next count calls to the path answer with the given status, Retry-After and an "injected"
  // error body; the call after them is handled normally.
  auto set = Call("POST", "/test/fail",
                  Json{{"path", "/v1/auth/challenge"}, {"count", 2}, {"status", 503}, {"retry_after", 30}});
  ASSERT_EQ(set.status, 200) << set.body;
  for (int i = 0; i < 2; ++i) {
    auto r = Call("POST", "/v1/auth/challenge", Json{{"device_id", pc.id.String()}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.retryAfter, 30s);
    EXPECT_EQ(Reply(r), (Json{{"error", "injected"}, {"message", "injected failure"}}));
  }
  EXPECT_EQ(Call("POST", "/v1/auth/challenge", Json{{"device_id", pc.id.String()}}).status, 200);

  // The injection can also target the signalling path with a chosen error code; AdmitWS honours it
  // once, then admits.
  ASSERT_EQ(Call("POST", "/test/fail",
                 Json{{"path", "/v1/ws"}, {"method", "GET"}, {"count", 1}, {"status", 429}, {"error", "rate_limited"}})
                .status,
            200);
  HttpRequest ws;
  ws.method = "GET";
  ws.target = "/v1/ws?v=1";
  ws.authorization = "Bearer " + pc.token;
  ws.upgrade = true;
  auto refused = svc_.AdmitWS(ws);
  ASSERT_TRUE(std::holds_alternative<HttpReply>(refused));
  EXPECT_EQ(std::get<HttpReply>(refused).status, 429);
  EXPECT_EQ(ErrorCode(std::get<HttpReply>(refused)), "rate_limited");
  EXPECT_TRUE(std::holds_alternative<clouddev::Device>(svc_.AdmitWS(ws)));

  struct Case {
    const char* name;
    Json body;
  };
  // The status must lie in the error range shown, count must be a number, path is required and
  // retry_after may not be negative.
  const Case bad[] = {
      {"status too low", Json{{"path", "/v1/turn"}, {"count", 1}, {"status", 200}}},
      {"status too high", Json{{"path", "/v1/turn"}, {"count", 1}, {"status", 600}}},
      {"count as text", Json{{"path", "/v1/turn"}, {"count", "1"}, {"status", 500}}},
      {"no path", Json{{"count", 1}, {"status", 500}}},
      {"negative retry", Json{{"path", "/v1/turn"}, {"count", 1}, {"status", 500}, {"retry_after", -1}}},
  };
  for (const auto& c : bad) EXPECT_EQ(ErrorCode(Call("POST", "/test/fail", c.body)), "bad_request") << c.name;
}

TEST_F(ServiceTest, TestDropSilenceAndTokenLifetime) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  Connect(pc);
  Connect(phone);
  pc.ws->Take();
  phone.ws->Take();

  // A silenced connection still accepts messages but gets no reply; drop aborts the connection
  // outright.
  EXPECT_EQ(Call("POST", "/test/ws/silence", Json{{"device_id", pc.id.String()}}).status, 200);
  Say(pc, Json{{"t", "ping"}});
  EXPECT_TRUE(pc.ws->Take().empty()) << "a silenced connection gets no pong";
  EXPECT_EQ(Call("POST", "/test/ws/drop", Json{{"device_id", phone.id.String()}}).status, 200);
  EXPECT_TRUE(phone.ws->aborted);
  // An unknown device is not_found, while an id that is not a UUID is bad_request.
  EXPECT_EQ(ErrorCode(Call("POST", "/test/ws/drop", Json{{"device_id", core::UUID::New().String()}})), "not_found");
  EXPECT_EQ(ErrorCode(Call("POST", "/test/ws/drop", Json{{"device_id", "x"}})), "bad_request");

  // The TTL is taken as a duration text and echoed normalised, "90s" as "1m30s"; tokens issued
  // after it end 90 seconds later.
  auto ttl = Call("POST", "/test/token-ttl", Json{{"ttl", "90s"}});
  ASSERT_EQ(ttl.status, 200);
  EXPECT_EQ(Reply(ttl)["ttl"], "1m30s");
  const std::string fresh = Token(pc);
  EXPECT_EQ(Call("GET", "/v1/links", fresh).status, 200);
  clock_.Advance(90s);
  EXPECT_EQ(Call("GET", "/v1/links", fresh).status, 401);

  const std::string another = Token(pc);
  // expire_existing ends tokens already issued, here one issued under the 90-second TTL, at once.
  ASSERT_EQ(Call("POST", "/test/token-ttl", Json{{"ttl", "15m"}, {"expire_existing", true}}).status, 200);
  EXPECT_EQ(Call("GET", "/v1/links", another).status, 401);
  EXPECT_EQ(ErrorCode(Call("POST", "/test/token-ttl", Json{{"ttl", "soon"}})), "bad_request");
  EXPECT_EQ(ErrorCode(Call("POST", "/test/token-ttl", Json{{"ttl", "-1s"}})), "bad_request");
}

// What the test road hands over reaches the connection as one text message, exactly:
// JSON compact with its members in the order given, a string as its bare content.
TEST_F(ServiceTest, TestSendHandsTextToTheConnection) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  Connect(pc);
  pc.ws->Take();
  const std::string pcID = pc.id.String();
  // An upper-case copy of the id, which the send road refuses, so device ids must be given in the
  // form String() produces.
  std::string upperID = pcID;
  for (char& ch : upperID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Sent {
    const char* name;
    Json message;
    std::string text;
  };
  // Object members keep their order, a string goes out as its bare content even when it looks like
  // JSON, and arrays and numbers go out as compact JSON.
  const Sent sent[] = {
      {"object, member order kept", Json::parse(R"({"t":"link_pending","from":"x","data":{"z":1,"a":[true,null]}})"),
       R"({"t":"link_pending","from":"x","data":{"z":1,"a":[true,null]}})"},
      {"text that is no JSON", "not json {", "not json {"},
      {"JSON text in a string is not quoted again", R"({"t":"pake"})", R"({"t":"pake"})"},
      {"empty string", "", ""},
      {"array", Json::array({1, "a"}), R"([1,"a"])"},
      {"number", 7, "7"},
  };
  for (const Sent& c : sent) {
    auto r = Call("POST", "/test/ws/send", Json{{"device_id", pcID}, {"message", c.message}});
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(Reply(r), Json::object()) << c.name;
    // Read directly rather than through Take, since some texts here are not JSON.
    ASSERT_EQ(pc.ws->sent.size(), 1u) << c.name;
    EXPECT_EQ(pc.ws->sent[0], c.text) << c.name;
    pc.ws->sent.clear();
  }

  struct Refused {
    const char* name;
    Json body;
    const char* code;
  };
  // A device that is registered but never connected is not_found, like an unknown one.
  const Refused refused[] = {
      {"no message", Json{{"device_id", pcID}}, "bad_request"},
      {"null message", Json{{"device_id", pcID}, {"message", nullptr}}, "bad_request"},
      {"no device", Json{{"message", "x"}}, "bad_request"},
      {"device not a UUID", Json{{"device_id", "pc"}, {"message", "x"}}, "bad_request"},
      {"device in upper case", Json{{"device_id", upperID}, {"message", "x"}}, "bad_request"},
      {"unknown device", Json{{"device_id", core::UUID::New().String()}, {"message", "x"}}, "not_found"},
      {"device without a connection", Json{{"device_id", phone.id.String()}, {"message", "x"}}, "not_found"},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(ErrorCode(Call("POST", "/test/ws/send", c.body)), c.code) << c.name;
  }
  EXPECT_TRUE(pc.ws->sent.empty());

  // A silenced connection swallows it like anything else the service sends.
  ASSERT_EQ(Call("POST", "/test/ws/silence", Json{{"device_id", pcID}}).status, 200);
  EXPECT_EQ(Call("POST", "/test/ws/send", Json{{"device_id", pcID}, {"message", "x"}}).status, 200);
  EXPECT_TRUE(pc.ws->sent.empty());
}

// A service restored from another's state, through its file text, carries on where
// that one stopped; what a restart may drop (codes, nonces, offers) is gone.
TEST_F(ServiceTest, RestoredServiceCarriesOn) {
  const std::string session = Session("ala@example.com");
  // A second account registered but never verified, to check that an unconfirmed state survives
  // restore.
  ASSERT_EQ(Call("POST", "/v1/account/register",
                 Json{{"first_name", "Ola"}, {"last_name", "Kot"}, {"email", "ola@example.com"}, {"password", kPw},
                      {"lang", "en"}})
                .status,
            200);
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  // A second phone-kind device, left with a pending link so the restored service can approve it.
  Dev tablet = Device(session, "phone");
  const auto [pid, lid] = Claim(pc, phone);
  ASSERT_EQ(Approve(pc, phone, pid, lid).status, 200);
  const auto [pendingPid, pendingLid] = Claim(pc, tablet);
  // Moves the service's own clock 5 minutes ahead of clock_; the restored service must keep that
  // skew.
  ASSERT_EQ(Call("POST", "/test/clock", Json{{"advance", "5m"}}).status, 200);
  // Captured with the tablet's link still pending; the offer and nonce made after it must not
  // survive the restore.
  const std::string linksBefore = core::DumpJson(Reply(Call("GET", "/v1/links", pc.token)));
  const Secret unclaimed = MakeSecret();
  const std::string offer =
      Reply(Call("POST", "/v1/pairings", Json{{"secret_hash", unclaimed.hash64}}, pc.token))["pairing_id"];
  const std::string nonce =
      Reply(Call("POST", "/v1/auth/challenge", Json{{"device_id", pc.id.String()}}))["nonce"];

  // Goes through the encoded state text, not only the in-memory snapshot.
  auto state = DecodeState(EncodeState(svc_.Snapshot()));
  ASSERT_TRUE(state.ok()) << state.error().text();
  // The new service shares clock_ and mails_, and cur_ makes the helpers talk to it.
  Service next(Options(true, true));
  next.Restore(*state);
  cur_ = &next;

  struct Case {
    const char* name;
    HttpReply reply;
    const char* code;
  };
  // The calls run in the order the array is initialised, so the unconfirmed address is registered
  // again before the last case, and its mail goes to that address, not to the one the last case
  // asks about.
  const Case cases[] = {
      {"session", Call("GET", "/v1/account", session), "ok"},
      {"login with the password",
       Call("POST", "/v1/account/login", Json{{"email", "ALA@example.com"}, {"password", kPw}}), "ok"},
      {"login with another password",
       Call("POST", "/v1/account/login", Json{{"email", "ala@example.com"}, {"password", "inne-haslo-2"}}),
       "invalid_credentials"},
      {"unconfirmed stays unconfirmed",
       Call("POST", "/v1/account/login", Json{{"email", "ola@example.com"}, {"password", kPw}}), "not_verified"},
      {"the unconfirmed address is still not taken",
       Call("POST", "/v1/account/register",
            Json{{"first_name", "Ola"}, {"last_name", "Kot"}, {"email", "ola@example.com"}, {"password", kPw},
                 {"lang", "en"}}),
       "ok"},
      {"the confirmed address is", Call("POST", "/v1/account/register",
                                        Json{{"first_name", "A"}, {"last_name", "K"}, {"email", "ala@example.com"},
                                             {"password", kPw}, {"lang", "pl"}}),
       "email_taken"},
      {"phone's device token", Call("GET", "/v1/links", phone.token), "ok"},
      {"new device token", Call("POST", "/v1/auth/token",
                                *cloud::TokenRequestBody(
                                    tablet.keys.signPriv, tablet.id,
                                    Reply(Call("POST", "/v1/auth/challenge", Json{{"device_id", tablet.id.String()}}))
                                        ["nonce"]
                                            .get<std::string>())),
       "ok"},
      {"approving the pending link", Approve(pc, tablet, pendingPid, pendingLid), "ok"},
      {"nonce issued before", Call("POST", "/v1/auth/token", *cloud::TokenRequestBody(pc.keys.signPriv, pc.id, nonce)),
       "invalid_nonce"},
      {"offer made before", Call("POST", "/v1/pairings/" + offer + "/claim", Json{{"claim_key", unclaimed.claim64}},
                                 tablet.token),
       "not_found"},
      {"code mailed before", Call("POST", "/test/mail", Json{{"email", "ala@example.com"}}), "not_found"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCode(c.reply), c.code) << c.name << ": " << c.reply.body;

  auto account = Reply(Call("GET", "/v1/account", session));
  EXPECT_EQ(account["email"], "ala@example.com");
  EXPECT_EQ(account["first_name"], "Ala");
  EXPECT_EQ(account["lang"], "pl");
  // Advancing by 0s just reports the service's now, which is still 5 minutes ahead of clock_.
  auto moved = Call("POST", "/test/clock", Json{{"advance", "0s"}});
  EXPECT_EQ(core::Time::Parse(Reply(moved)["now"].get<std::string>())->ToSystem(), clock_.Now() + 5min)
      << "the clock stays moved";
  // Both links the computer had before, the pending one approved since.
  EXPECT_NE(linksBefore.find("\"pending\""), std::string::npos) << linksBefore;
  // Both links survive with their ids and created_at unchanged, and the one pending before the
  // snapshot is now active.
  const Json links = Reply(Call("GET", "/v1/links", pc.token))["links"];
  ASSERT_EQ(links.size(), 2u) << links.dump();
  for (const Json& l : links) {
    EXPECT_EQ(l["state"], "active") << l.dump();
    EXPECT_NE(linksBefore.find(l["created_at"].get<std::string>()), std::string::npos) << l.dump();
    EXPECT_NE(linksBefore.find(l["link_id"].get<std::string>()), std::string::npos) << l.dump();
  }
  cur_ = &svc_;
}

TEST_F(ServiceTest, TestClockMovesEveryExpiry) {
  const std::string session = Session("ala@example.com");
  Dev pc = Device(session, "pc");
  Dev phone = Device(session, "phone");
  const Secret s = MakeSecret();
  const std::string pid = Reply(Call("POST", "/v1/pairings", Json{{"secret_hash", s.hash64}}, pc.token))["pairing_id"];

  // The test road reports the service's now, clock_ plus the skew, here 4m59s.
  auto moved = Call("POST", "/test/clock", Json{{"advance", "4m59s"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(core::Time::Parse(Reply(moved)["now"].get<std::string>())->ToSystem(), clock_.Now() + 4min + 59s);
  // One more second and the offer is expired although clock_ never moved, so pairing expiry reads
  // the service's skewed clock.
  ASSERT_EQ(Call("POST", "/test/clock", Json{{"advance", "1s"}}).status, 200);
  auto late = Call("POST", "/v1/pairings/" + pid + "/claim", Json{{"claim_key", s.claim64}}, phone.token);
  EXPECT_EQ(ErrorCode(late), "pairing_expired");

  // A total skew of 15 minutes ends the device token made at the start.
  ASSERT_EQ(Call("POST", "/test/clock", Json{{"advance", "10m"}}).status, 200);
  EXPECT_EQ(Call("GET", "/v1/links", pc.token).status, 401) << "15 minutes on, the token has ended";

  // A negative duration, a text that is no duration, a number and a far too large duration are all
  // refused.
  for (const Json& bad : {Json{{"advance", "-1s"}}, Json{{"advance", "soon"}}, Json{{"advance", 5}},
                          Json{{"advance", "1000000h"}}}) {
    EXPECT_EQ(ErrorCode(Call("POST", "/test/clock", bad)), "bad_request") << bad.dump();
  }
}

}  // namespace
}  // namespace qmh::clouddev
