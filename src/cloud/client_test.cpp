/*
 * Tests the cloud Client against a local TestServer that answers each request from a handler
 * lambda and records every request it receives, in order. Each test starts a server, builds a
 * Client on srv.Base(), makes calls and then checks srv.Requests() or the results. The tests cover
 * base-URL trimming, the fixed headers, every endpoint's method, path, token and body, how replies
 * are decoded, the reply size cap, error replies, the signed challenge exchanges, time limits,
 * stop signals and transport failures.
 */
#include "cloud/client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "cloud/testserver.h"
#include "proto/proto.h"

namespace qmh::cloud {
namespace {

using testing::Request;
using testing::Response;
using testing::TestServer;

// The background context never ends, so only the client's own time limit bounds calls made with
// it.
core::Context Bg() { return core::Context::Background(); }

// Only Content-Type is set; tests that need more headers, such as Retry-After, append them to the
// result.
Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A body that does not parse gives a default Json instead of aborting, so it shows up as a
// mismatch in the comparison.
core::Json ParseBody(const Request& r) {
  auto j = core::ParseJson(r.body);
  return j.ok() ? *j : core::Json();
}

// These identifier strings also appear in the canned replies below, so values the client decodes
// can be compared with them directly.
const core::UUID kDevice = *core::UUID::Parse("99d23e64-dbe3-4e07-9d8b-eb14031463d3");
const core::UUID kLink = *core::UUID::Parse("d0ba84e3-d1ed-4921-88d2-7808e9f1b9df");
const core::UUID kPairing = *core::UUID::Parse("5e5f61d7-eaac-4874-9630-6012c6824329");

// Each instance is a fresh Ed25519 pair from libsodium. sodium_init may run more than once; a
// repeat call returns 1, which the check accepts.
struct SignKeys {
  core::Bytes priv = core::Bytes(crypto_sign_SECRETKEYBYTES);
  core::Bytes pub = core::Bytes(crypto_sign_PUBLICKEYBYTES);
  SignKeys() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), priv.data());
  }
};

// True only when the text decodes, is exactly crypto_sign_BYTES long and verifies over msg under
// pub; any decode failure gives false.
bool Verifies(const core::Bytes& pub, const core::Bytes& msg, const std::string& sigB64) {
  auto sig = proto::UnB64(sigB64);
  return sig.ok() && sig->size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), pub.data()) == 0;
}

// One server serves every case while each case builds its own Client, so the requests pile up and
// case i is reqs[i]. "/api//" loses both slashes but keeps "/api" as a path prefix.
TEST(ClientDo, TrailingSlashesInTheBaseGiveTheSameURLs) {
  TestServer srv([](const Request&) { return Json(200, "{}"); });
  struct Case {
    std::string base;
    const char* wantTarget;
  };
  const Case cases[] = {
      {srv.Base(), "/v1/account/resend"},
      {srv.Base() + "/", "/v1/account/resend"},
      {srv.Base() + "///", "/v1/account/resend"},
      {srv.Base() + "/api", "/api/v1/account/resend"},
      {srv.Base() + "/api//", "/api/v1/account/resend"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto err = Client::New(cases[i].base).Resend(Bg(), "a@b.pl", "pl");
    ASSERT_TRUE(err.ok()) << cases[i].base << ": " << err.text();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].target, cases[i].wantTarget) << cases[i].base;
  }
}

// Do is called directly with no reply decoder, so the "links" reply body is never decoded.
// Content-Type is expected even on bodiless GET and DELETE, and a POST without a body sends an
// empty body.
TEST(ClientDo, HeadersOnEveryRequest) {
  TestServer srv([](const Request&) { return Json(200, R"({"links":[]})"); });
  const Client c = Client::New(srv.Base());
  struct Case {
    const char* method;
    const char* token;
    bool body;
  };
  const Case cases[] = {
      {"GET", "", false}, {"GET", "tok-1", false}, {"DELETE", "", false},
      {"DELETE", "tok-2", false}, {"POST", "", true}, {"POST", "tok-3", false}, {"PATCH", "tok-4", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& cs = cases[i];
    const core::Json body = {{"k", "v"}};
    auto err = c.Do(Bg(), cs.method, "/v1/x", cs.token, cs.body ? &body : nullptr, nullptr);
    ASSERT_TRUE(err.ok()) << err.text();
    const Request r = srv.Requests().at(i);
    SCOPED_TRACE(std::string(cs.method) + " token=" + cs.token);
    EXPECT_EQ(r.method, cs.method);
    ASSERT_NE(r.Header("Content-Type"), nullptr);
    EXPECT_EQ(*r.Header("Content-Type"), "application/json");
    ASSERT_NE(r.Header("User-Agent"), nullptr);
    EXPECT_EQ(*r.Header("User-Agent"), "QuillmereHome-PC/1");
    ASSERT_NE(r.Header("Connection"), nullptr);
    EXPECT_EQ(*r.Header("Connection"), "close");
    ASSERT_NE(r.Header("Host"), nullptr);
    EXPECT_EQ(*r.Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
    // An empty token string must leave Authorization out entirely, not send a bare "Bearer ".
    if (*cs.token == '\0') {
      EXPECT_EQ(r.Header("Authorization"), nullptr);
    } else {
      ASSERT_NE(r.Header("Authorization"), nullptr);
      EXPECT_EQ(*r.Header("Authorization"), std::string("Bearer ") + cs.token);
    }
    // The request body is the compact JSON encoding, with no spaces.
    EXPECT_EQ(r.body, cs.body ? R"({"k":"v"})" : "");
  }
}

// Every endpoint: method, path, bearer token and body as the service expects them.
TEST(ClientEndpoints, MethodPathTokenAndBody) {
  // dhPub and secretHash are fixed byte patterns. Only the signing keys are random, and the
  // expected bodies are built from the same keys.
  SignKeys pc, phone;
  core::Bytes dhPub(32, 7);
  const core::Bytes secretHash(32, 0xab);
  // Routes on target alone, except that links is split by method. Every challenge path gets the
  // same nonce text, which the expected token and approve bodies reuse. Unknown targets get 204
  // with an empty body.
  TestServer srv([](const Request& r) {
    if (r.target == "/v1/account/verify" || r.target == "/v1/account/login") return Json(200, R"({"token":"sess"})");
    if (r.target == "/v1/account") {
      return Json(200, R"({"id":"5e5f61d7-eaac-4874-9630-6012c6824329","email":"a@b.pl","first_name":"A",)"
                       R"("last_name":"B","lang":"pl"})");
    }
    if (r.target == "/v1/devices/pc") return Json(201, R"({"device_id":"99d23e64-dbe3-4e07-9d8b-eb14031463d3"})");
    if (r.target == "/v1/auth/challenge" || r.target.ends_with("/challenge")) return Json(200, R"({"nonce":"AAECAw"})");
    if (r.target == "/v1/auth/token") return Json(200, R"({"token":"dev","expires_at":"2026-01-02T03:04:05Z"})");
    if (r.target == "/v1/pairings") {
      return Json(201, R"({"pairing_id":"5e5f61d7-eaac-4874-9630-6012c6824329","expires_at":"2026-01-02T03:04:05Z"})");
    }
    if (r.target == "/v1/links" && r.method == "GET") return Json(200, R"({"links":[]})");
    if (r.target == "/v1/turn") return Json(200, R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c","ttl":60})");
    return Json(204, "");
  });
  const Client c = Client::New(srv.Base());

  // One expected request. A null body means the request must carry an empty body.
  struct Step {
    const char* method;
    std::string target;
    const char* token;
    core::Json body;  // null: no body
  };
  struct Case {
    const char* name;
    std::function<core::Error()> call;
    std::vector<Step> want;
  };
  const std::string link = "/v1/links/" + kLink.String();
  // Turns a Result into a plain Error, so calls that return values fit Case::call.
  auto err = [](const auto& r) { return r.ok() ? core::Error() : r.error(); };
  // DeviceToken and ApproveLink each expect two requests: the challenge, then a body built by
  // TokenRequestBody or ApproveRequestBody from the same key, identifiers and served nonce text.
  const Case cases[] = {
      {"Register", [&] { return c.Register(Bg(), "Anna", "Nowak", "a@b.pl", "pw", "pl"); },
       {{"POST", "/v1/account/register", "",
         {{"first_name", "Anna"}, {"last_name", "Nowak"}, {"email", "a@b.pl"}, {"password", "pw"}, {"lang", "pl"}}}}},
      {"Verify", [&] { return err(c.Verify(Bg(), "a@b.pl", "123456", "pw")); },
       {{"POST", "/v1/account/verify", "", {{"email", "a@b.pl"}, {"code", "123456"}, {"password", "pw"}}}}},
      {"Login", [&] { return err(c.Login(Bg(), "a@b.pl", "pw")); },
       {{"POST", "/v1/account/login", "", {{"email", "a@b.pl"}, {"password", "pw"}}}}},
      {"Resend", [&] { return c.Resend(Bg(), "a@b.pl", "en"); },
       {{"POST", "/v1/account/resend", "", {{"email", "a@b.pl"}, {"lang", "en"}}}}},
      {"ResetRequest", [&] { return c.ResetRequest(Bg(), "a@b.pl"); },
       {{"POST", "/v1/account/password-reset/request", "", {{"email", "a@b.pl"}}}}},
      {"ResetConfirm", [&] { return c.ResetConfirm(Bg(), "a@b.pl", "654321", "new"); },
       {{"POST", "/v1/account/password-reset/confirm", "",
         {{"email", "a@b.pl"}, {"code", "654321"}, {"new_password", "new"}}}}},
      {"Account", [&] { return err(c.Account(Bg(), "sess")); }, {{"GET", "/v1/account", "sess", nullptr}}},
      {"RegisterPC", [&] { return err(c.RegisterPC(Bg(), "sess", "Biurko", pc.priv, dhPub)); },
       {{"POST", "/v1/devices/pc", "sess",
         [&] {
           // The expected RegisterPC body is the Keys wire form for the same signing key and
           // dhPub, plus the "name" field.
           core::Json w = *Keys{core::SecretBytes(pc.priv), dhPub}.wire();
           w["name"] = "Biurko";
           return w;
         }()}}},
      {"RenameDevice", [&] { return c.RenameDevice(Bg(), "dev", "Laptop", kDevice); },
       {{"PATCH", "/v1/devices/" + kDevice.String(), "dev", {{"name", "Laptop"}}}}},
      {"DeviceToken", [&] { return err(c.DeviceToken(Bg(), pc.priv, kDevice)); },
       {{"POST", "/v1/auth/challenge", "", {{"device_id", kDevice.String()}}},
        {"POST", "/v1/auth/token", "", *TokenRequestBody(pc.priv, kDevice, "AAECAw")}}},
      {"CreatePairing", [&] { return err(c.CreatePairing(Bg(), "dev", secretHash)); },
       {{"POST", "/v1/pairings", "dev", {{"secret_hash", proto::B64(secretHash)}}}}},
      {"ApproveLink", [&] { return c.ApproveLink(Bg(), "dev", phone.pub, kLink, kPairing, pc.priv); },
       {{"POST", link + "/challenge", "dev", nullptr},
        {"POST", link + "/approve", "dev", *ApproveRequestBody(pc.priv, kLink, kPairing, phone.pub, "AAECAw")}}},
      {"DeleteLink", [&] { return c.DeleteLink(Bg(), "dev", kLink); }, {{"DELETE", link, "dev", nullptr}}},
      {"Links", [&] { return err(c.Links(Bg(), "dev")); }, {{"GET", "/v1/links", "dev", nullptr}}},
      {"Turn", [&] { return err(c.Turn(Bg(), "dev")); }, {{"GET", "/v1/turn", "dev", nullptr}}},
  };
  // Counts requests already checked. The server is shared, so each case's requests are the ones
  // after this index.
  std::size_t seen = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    core::Error e = cs.call();
    ASSERT_TRUE(e.ok()) << e.text();
    const auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), seen + cs.want.size());
    for (const Step& w : cs.want) {
      const Request& r = reqs[seen++];
      EXPECT_EQ(r.method, w.method);
      EXPECT_EQ(r.target, w.target);
      const std::string* auth = r.Header("Authorization");
      if (*w.token == '\0') {
        EXPECT_EQ(auth, nullptr);
      } else {
        ASSERT_NE(auth, nullptr);
        EXPECT_EQ(*auth, std::string("Bearer ") + w.token);
      }
      if (w.body.is_null()) {
        EXPECT_EQ(r.body, "");
      } else {
        const core::Json got = ParseBody(r);
        EXPECT_EQ(got, w.body) << r.body;
        // Every top-level value in every body must be a JSON string, so byte fields go out as
        // Base64 text, not arrays or numbers.
        for (const auto& [k, v] : got.items()) EXPECT_TRUE(v.is_string()) << k;
      }
    }
  }
}

// The reply keys "Links", "URLS" and "TTL" differ in case from the service's usual names, and
// "unknown" holds a nested value. All of them must still decode to the right fields, or be
// ignored, without error.
TEST(ClientEndpoints, RepliesReachTheCaller) {
  TestServer srv([](const Request& r) {
    if (r.target == "/v1/links") {
      return Json(200, R"({"Links":[{"link_id":"d0ba84e3-d1ed-4921-88d2-7808e9f1b9df","state":"active",)"
                       R"("created_at":"2026-01-02T03:04:05Z","peer":{"id":"5e5f61d7-eaac-4874-9630-6012c6824329",)"
                       R"("online":true}}]})");
    }
    if (r.target == "/v1/turn") return Json(200, R"({"URLS":["turn:a"],"username":"u","credential":"c","TTL":60})");
    return Json(200, R"({"token":"sess-token","unknown":{"deep":[1,2]}})");
  });
  const Client c = Client::New(srv.Base());
  auto tok = c.Login(Bg(), "a@b.pl", "pw");
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(*tok, "sess-token");
  auto links = c.Links(Bg(), "dev");
  ASSERT_TRUE(links.ok()) << links.error().text();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].linkID, kLink);
  EXPECT_TRUE((*links)[0].peer.online);
  auto turn = c.Turn(Bg(), "dev");
  ASSERT_TRUE(turn.ok()) << turn.error().text();
  EXPECT_EQ(turn->urls, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(turn->ttl, 60);
}

// big exceeds the cap, while exact fills it to the byte. The error reply's message is twice the
// cap, so its cut body cannot be parsed.
TEST(ClientDo, ReplyBodiesAreCutAtOneMebibyte) {
  const std::string big = R"({"token":")" + std::string(kMaxReplyBody, 'a') + R"("})";
  // The wrapper is 12 bytes: 10 for {"token":" and 2 for "}. So 12 + (1048576 - 12) = 1048576
  // bytes, exactly kMaxReplyBody.
  const std::string exact = R"({"token":")" + std::string(kMaxReplyBody - 12, 'b') + R"("})";
  ASSERT_EQ(exact.size(), kMaxReplyBody);
  TestServer srv([&](const Request& r) {
    if (r.target == "/v1/account/login") return Json(200, big);
    if (r.target == "/v1/account/verify") return Json(200, exact);
    if (r.target == "/v1/account/resend") return Json(200, big);
    return Json(400, R"({"error":"too_long","message":")" + std::string(2 * kMaxReplyBody, 'm') + R"("})");
  });
  const Client c = Client::New(srv.Base());

  // An over-long success body fails as a decode or read error, not as an APIError.
  auto over = c.Login(Bg(), "a@b.pl", "pw");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(AsAPIError(over.error()), nullptr) << over.error().text();

  auto fits = c.Verify(Bg(), "a@b.pl", "1", "pw");
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->size(), kMaxReplyBody - 12);

  // No reply record: the body is not looked at.
  EXPECT_TRUE(c.Resend(Bg(), "a@b.pl", "pl").ok());

  // The status survives a cut body, but code and message stay empty because the truncated JSON
  // cannot be read.
  auto err = c.ResetRequest(Bg(), "a@b.pl");
  const APIError* e = AsAPIError(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, "");
  EXPECT_EQ(e->message, "");
}

// Covers bodies that are not JSON, JSON without "error", an HTTP-date Retry-After (which gives 0,
// while "120" gives 120 seconds), and a 301 that is reported instead of followed.
TEST(ClientDo, ErrorReplies) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* code;
    const char* message;
    int64_t retry;
  };
  const std::vector<Case> cases = {
      {500, "<html>Internal error</html>", {}, "", "", 0},
      {502, R"({"detail":"bad gateway"})", {}, "", "", 0},
      {401, R"({"error":"invalid_credentials","message":"Nieprawidłowy e-mail lub hasło"})", {},
       "invalid_credentials", "Nieprawidłowy e-mail lub hasło", 0},
      {429, R"({"error":"rate_limited","message":"later"})", {{"Retry-After", "120"}}, "rate_limited", "later", 120},
      {503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "", "", 0},
      {301, "", {{"Location", "https://elsewhere.example/"}}, "", "", 0},
      {404, R"({"error":"not_found","message":"x"})", {}, "not_found", "x", 0},
  };
  // The handler runs on the server's thread while the loop advances the index, hence the atomic.
  std::atomic<std::size_t> next = 0;
  TestServer srv([&](const Request&) {
    // Clamping to the last case keeps any later request, such as the DeleteLink below, on the 404
    // not_found reply.
    const Case& cs = cases[std::min(next.load(), cases.size() - 1)];
    Response r = Json(cs.status, cs.body);
    r.headers.insert(r.headers.end(), cs.headers.begin(), cs.headers.end());
    return r;
  });
  const Client c = Client::New(srv.Base());
  for (; next < cases.size(); ++next) {
    const Case& cs = cases[next.load()];
    auto res = c.Login(Bg(), "a@b.pl", "pw");
    ASSERT_FALSE(res.ok());
    const APIError* e = AsAPIError(res.error());
    ASSERT_NE(e, nullptr) << res.error().text();
    EXPECT_EQ(e->status, cs.status);
    EXPECT_EQ(e->code, cs.code);
    EXPECT_EQ(e->message, cs.message);
    EXPECT_EQ(e->retryAfter, std::chrono::seconds(cs.retry));
    // Error text is "status code: message". For the 500 case that is "500 : ", with both parts
    // empty.
    EXPECT_EQ(res.error().text(), fmt::format("{} {}: {}", cs.status, cs.code, cs.message));
  }
  // Runs after the loop, so it gets the clamped 404 not_found reply.
  EXPECT_TRUE(IsCode(c.DeleteLink(Bg(), "dev", kLink), "not_found"));
}

// An 11-byte nonce gives unpadded Base64 text with a short final group, sent under the capitalised
// key "Nonce". The client must echo that text exactly and sign the decoded bytes.
TEST(ClientDeviceToken, SignsTheNonceAndEchoesItsText) {
  SignKeys pc;
  const core::Bytes nonce = {0x87, 0x1d, 0xb6, 0x94, 0xc1, 0x04, 0x82, 0xff, 0x72, 0xaa, 0x3d};
  const std::string nonceText = proto::B64(nonce);
  TestServer srv([&](const Request& r) {
    if (r.target == "/v1/auth/challenge") return Json(200, R"({"Nonce":")" + nonceText + R"("})");
    return Json(200, R"({"token":"dev-token","expires_at":"2026-01-02T03:04:05Z"})");
  });
  auto tok = Client::New(srv.Base()).DeviceToken(Bg(), pc.priv, kDevice);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->token, "dev-token");
  EXPECT_EQ(tok->expiresAt.unix(), 1767323045);
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const core::Json body = ParseBody(reqs[1]);
  EXPECT_EQ(body.at("device_id"), kDevice.String());
  EXPECT_EQ(body.at("nonce"), nonceText);
  // The signature must verify over AuthSigMsg of the device and the raw nonce bytes, not over the
  // nonce text.
  EXPECT_TRUE(Verifies(pc.pub, AuthSigMsg(kDevice, nonce), body.at("sig")));
}

// The challenge answers with a 32-byte nonce and the approval with 204. The signature must cover
// link, pairing, phone key and nonce through ApproveSigMsg.
TEST(ClientApproveLink, SignsLinkPairingPhoneKeyAndNonce) {
  SignKeys pc, phone;
  const core::Bytes nonce(32, 0x22);
  const std::string nonceText = proto::B64(nonce);
  TestServer srv([&](const Request& r) {
    if (r.target.ends_with("/challenge")) return Json(200, R"({"nonce":")" + nonceText + R"("})");
    return Json(204, "");
  });
  auto err = Client::New(srv.Base()).ApproveLink(Bg(), "dev", phone.pub, kLink, kPairing, pc.priv);
  ASSERT_TRUE(err.ok()) << err.text();
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const core::Json body = ParseBody(reqs[1]);
  EXPECT_EQ(body.at("nonce"), nonceText);
  EXPECT_TRUE(Verifies(pc.pub, ApproveSigMsg(kLink, kPairing, phone.pub, nonce), body.at("sig")));
}

// A challenge nonce that is not strict Base64url stops the exchange before anything
// is signed: the service never sees the second request.
TEST(ClientChallenges, NonStrictNonceIsRefusedBeforeSigning) {
  // Each nonce breaks strict Base64url in a different way: padding, a final group that strict
  // decoding rejects, '+' outside the url alphabet, and a space.
  SignKeys pc, phone;
  const char* nonces[] = {"hw==", "AAB", "AA+A", "AAAA AAAA"};
  for (const char* nonce : nonces) {
    SCOPED_TRACE(nonce);
    // A fresh server per nonce, so each iteration's request count starts at zero.
    TestServer srv([&](const Request& r) {
      if (r.target.ends_with("/challenge")) return Json(200, R"({"nonce":")" + std::string(nonce) + R"("})");
      return Json(200, R"({"token":"dev","expires_at":"2026-01-02T03:04:05Z"})");
    });
    const Client c = Client::New(srv.Base());
    auto tok = c.DeviceToken(Bg(), pc.priv, kDevice);
    EXPECT_FALSE(tok.ok());
    EXPECT_EQ(AsAPIError(tok.error()), nullptr);
    auto err = c.ApproveLink(Bg(), "dev", phone.pub, kLink, kPairing, pc.priv);
    EXPECT_FALSE(err.ok());
    const auto reqs = srv.Requests();
    // Exactly two requests means only the two challenges went out; no token or approve request
    // followed either bad nonce.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/auth/challenge");
    EXPECT_EQ(reqs[1].target, "/v1/links/" + kLink.String() + "/challenge");
  }
}

// The hanging reply never answers, so only the client's 300 ms limit ends the call. It must report
// kTimeout rather than an APIError.
TEST(ClientDo, TimeLimitCoversTheWholeRequest) {
  EXPECT_EQ(Client::Options{}.timeout, std::chrono::seconds(20));
  Response hang;
  hang.hang = true;
  TestServer srv([&](const Request&) { return hang; });
  auto tok = Client::New(srv.Base(), std::chrono::milliseconds(300)).Login(Bg(), "a@b.pl", "pw");
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(tok.error().Is(kTimeout)) << tok.error().text();
  EXPECT_EQ(AsAPIError(tok.error()), nullptr);
  // The client has given the connection up.
  EXPECT_TRUE(srv.WaitForClosed(1));
}

// Covers three ways a context ends: cancelled mid-request, its own deadline passing, and already
// ended before the call.
TEST(ClientDo, StopSignalEndsAPendingRequest) {
  Response hang;
  hang.hang = true;
  TestServer srv([&](const Request&) { return hang; });
  const Client c = Client::New(srv.Base());

  auto [ctx, cancel] = core::Context::WithCancel(Bg());
  // The task captures its own copy of ctx, so the cancel below reaches the pending request through
  // it.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return c.Login(ctx, "a@b.pl", "pw"); });
  // Waiting until the server holds the request makes sure the cancel lands mid-request, not before
  // connecting.
  ASSERT_TRUE(srv.WaitForRequests(1));
  cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto tok = pending.get();
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(tok.error().Is(core::kCanceled)) << tok.error().text();
  EXPECT_TRUE(srv.WaitForClosed(1));

  // The context's 200 ms deadline is shorter than the client's 20 s default, so the error is
  // kDeadlineExceeded, not kTimeout.
  auto [dctx, dcancel] = core::Context::WithTimeout(Bg(), std::chrono::milliseconds(200));
  auto late = c.Login(dctx, "a@b.pl", "pw");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(core::kDeadlineExceeded)) << late.error().text();
  dcancel();

  auto [done, doneCancel] = core::Context::WithCancel(Bg());
  doneCancel();
  EXPECT_TRUE(c.Login(done, "a@b.pl", "pw").error().Is(core::kCanceled));
  // Two requests: the cancelled one and the deadline one. The call with an already-ended context
  // never connected.
  EXPECT_EQ(srv.Requests().size(), 2u);  // an ended context sends nothing
}

// A port whose server has already shut down gives a connection failure. Its text names the host,
// and it is not an APIError.
TEST(ClientDo, TransportFailuresAreNotAPIErrors) {
  int port;
  {
    TestServer gone([](const Request&) { return Json(200, "{}"); });
    port = gone.port();
  }
  auto err = Client::New(fmt::format("http://127.0.0.1:{}", port)).Resend(Bg(), "a@b.pl", "pl");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(AsAPIError(err), nullptr);
  EXPECT_NE(err.text().find("127.0.0.1"), std::string::npos) << err.text();

  // An ftp base cannot be used, so the request fails without reaching any server.
  auto bad = Client::New("ftp://127.0.0.1").Resend(Bg(), "a@b.pl", "pl");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace qmh::cloud
