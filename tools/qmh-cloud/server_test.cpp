// The service over real sockets, driven by the agent's own cloud client: every road of
// the client, the phone's roads through Client::Do, the signalling WebSocket, TLS, and
// stopping with connections open.
#include "server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/client.h"
#include "cloud/keys.h"
#include "cloud/records.h"
#include "core/json.h"
#include "proto/kdf.h"
#include "proto/secrets.h"
#include "testutil.h"
#include "tls.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::TestKeys;

constexpr const char* kPw = "dobre-haslo-1";
constexpr auto kWait = 10s;

// The mailed codes, shared with the server's threads.
class Mailbox {
 public:
  void Put(const Mailed& m) {
    std::lock_guard lk(mu_);
    last_[m.email] = m.code;
  }
  std::string Code(const std::string& email) {
    std::lock_guard lk(mu_);
    return last_[email];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> last_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(nullptr); }

  void Start(std::shared_ptr<ssl_ctx_st> tls) {
    if (server_) server_->Stop();
    server_.reset();
    ServiceOptions o;
    o.cost = testing::kCheapCost;
    o.testAPI = true;
    o.turn = TurnConfig{{"turn:127.0.0.1:3478"}, "sekret"};
    o.mail = [this](const Mailed& m) { mail_.Put(m); };
    svc_ = std::make_unique<Service>(std::move(o));
    ServerOptions so;
    so.tls = std::move(tls);
    auto s = Server::Start(*svc_, so);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
    client_ = cloud::Client::New(server_->URL() + "/");
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  core::Context Ctx() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWait);
    cancels_.push_back(cancel);
    return ctx;
  }
  ~ServerTest() override {
    for (auto& c : cancels_) c();
  }

  std::string Session(const std::string& email) {
    EXPECT_TRUE(client_.Register(Ctx(), "Ala", "Kot", email, kPw, "pl").ok());
    auto s = client_.Verify(Ctx(), email, mail_.Code(email), kPw);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : "";
  }

  // Reads until a message of type `t` arrives (others skipped); null on failure.
  Json Next(cloud::WSConn& ws, const std::string& t) {
    for (;;) {
      auto m = ws.Read(Ctx());
      if (!m.ok()) {
        ADD_FAILURE() << "waiting for " << t << ": " << m.error().text();
        return nullptr;
      }
      Json j = Json::parse(*m);
      if (j["t"] == t) return j;
    }
  }

  Mailbox mail_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Server> server_;
  cloud::Client client_ = cloud::Client::New("http://127.0.0.1:1");
  std::vector<std::function<void()>> cancels_;
};

TEST_F(ServerTest, AgentClientOnEveryRoad) {
  // Accounts.
  const std::string session = Session("ala@example.com");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(client_.Login(Ctx(), "ala@example.com", kPw).ok());
  auto acct = client_.Account(Ctx(), session);
  ASSERT_TRUE(acct.ok());
  EXPECT_EQ(acct->email, "ala@example.com");
  EXPECT_EQ(acct->lastName, "Kot");
  ASSERT_TRUE(client_.Register(Ctx(), "Ola", "Kot", "ola@example.com", kPw, "pl").ok());
  ASSERT_TRUE(client_.Resend(Ctx(), "ola@example.com", "en").ok());
  ASSERT_TRUE(client_.ResetRequest(Ctx(), "ala@example.com").ok());
  ASSERT_TRUE(client_.ResetConfirm(Ctx(), "ala@example.com", mail_.Code("ala@example.com"), "nowe-haslo-12").ok());
  auto bad = client_.Login(Ctx(), "ala@example.com", kPw);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(cloud::IsCode(bad.error(), "invalid_credentials"));
  EXPECT_EQ(cloud::AsAPIError(bad.error())->status, 401);
  const std::string session2 = *client_.Login(Ctx(), "ala@example.com", "nowe-haslo-12");

  // The computer.
  const TestKeys pcKeys = TestKeys::Make();
  auto pcID = client_.RegisterPC(Ctx(), session2, "Laptop", pcKeys.signPriv, pcKeys.dhPub);
  ASSERT_TRUE(pcID.ok()) << pcID.error().text();
  auto pcTok = client_.DeviceToken(Ctx(), pcKeys.signPriv, *pcID);
  ASSERT_TRUE(pcTok.ok()) << pcTok.error().text();
  ASSERT_TRUE(client_.RenameDevice(Ctx(), pcTok->token, "Biuro", *pcID).ok());

  // The phone, through the same client's Do.
  const TestKeys phoneKeys = TestKeys::Make();
  const Json reg{{"sign_pub", phoneKeys.signPub64}, {"dh_pub", phoneKeys.dhPub64}, {"dh_sig", phoneKeys.dhSig64},
                 {"name", "Telefon"}};
  std::string phoneIDText;
  ASSERT_TRUE(client_
                  .Do(Ctx(), "POST", "/v1/devices/phone", session2, &reg,
                      [&](std::string_view body) {
                        phoneIDText = Json::parse(body)["device_id"].get<std::string>();
                        return core::Error{};
                      })
                  .ok());
  const core::UUID phoneID = *core::UUID::Parse(phoneIDText);
  auto phoneTok = client_.DeviceToken(Ctx(), phoneKeys.signPriv, phoneID);
  ASSERT_TRUE(phoneTok.ok());

  auto pcWS = client_.DialWS(Ctx(), pcTok->token);
  ASSERT_TRUE(pcWS.ok()) << pcWS.error().text();
  Json hello = Next(**pcWS, "hello");
  EXPECT_EQ(hello["peers"], Json::parse(R"([{"id":")" + phoneIDText + R"(","online":false}])"));
  auto phoneWS = client_.DialWS(Ctx(), phoneTok->token);
  ASSERT_TRUE(phoneWS.ok());
  EXPECT_EQ(Next(**phoneWS, "hello")["peers"][0]["online"], true);
  EXPECT_EQ(Next(**pcWS, "presence"), Json::parse(R"({"t":"presence","from":")" + phoneIDText + R"(","online":true})"));

  // Pairing.
  core::Bytes qr(32);
  core::RandomBytes(qr.data(), qr.size());
  auto claimKey = proto::ClaimKey(qr);
  auto hash = proto::Sha256(proto::View(*claimKey));
  auto pairing = client_.CreatePairing(Ctx(), pcTok->token, *hash);
  ASSERT_TRUE(pairing.ok()) << pairing.error().text();
  const Json claim{{"claim_key", proto::B64(proto::View(*claimKey))}};
  std::string linkText;
  ASSERT_TRUE(client_
                  .Do(Ctx(), "POST", "/v1/pairings/" + pairing->pairingID.String() + "/claim", phoneTok->token, &claim,
                      [&](std::string_view body) {
                        linkText = Json::parse(body)["link_id"].get<std::string>();
                        return core::Error{};
                      })
                  .ok());
  Json pending = Next(**pcWS, "link_pending");
  EXPECT_EQ(pending["link"], linkText);
  EXPECT_EQ(pending["data"]["dh_sig"], phoneKeys.dhSig64);

  ASSERT_TRUE((*phoneWS)->Write(Ctx(), R"({"t":"pake","to":")" + pcID->String() + R"(","data":{"step":1}})").ok());
  Json pake = Next(**pcWS, "pake");
  EXPECT_EQ(pake["link"], linkText);
  EXPECT_EQ(pake["from"], phoneIDText);

  const core::UUID linkID = *core::UUID::Parse(linkText);
  ASSERT_TRUE(client_.ApproveLink(Ctx(), pcTok->token, phoneKeys.SignPub(), linkID, pairing->pairingID,
                                  pcKeys.signPriv)
                  .ok());
  EXPECT_EQ(Next(**phoneWS, "link_active")["from"], pcID->String());

  auto links = client_.Links(Ctx(), pcTok->token);
  ASSERT_TRUE(links.ok()) << links.error().text();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].state, "active");
  EXPECT_EQ((*links)[0].peer.id, phoneID);
  EXPECT_TRUE((*links)[0].peer.online);
  EXPECT_TRUE(cloud::VerifyWireKeys((*links)[0].peer.signPub, (*links)[0].peer.dhPub, (*links)[0].peer.dhSig).ok());

  ASSERT_TRUE((*phoneWS)->Write(Ctx(), R"({"t":"signal","to":")" + pcID->String() + R"(","data":{"kind":"offer"}})").ok());
  Json signal = Next(**pcWS, "signal");
  EXPECT_EQ(signal["ip"], "127.0.0.1");
  EXPECT_EQ(signal["data"]["kind"], "offer");
  ASSERT_TRUE((*pcWS)->Write(Ctx(), R"({"t":"ping"})").ok());
  EXPECT_EQ(Next(**pcWS, "pong"), Json::parse(R"({"t":"pong"})"));

  auto turn = client_.Turn(Ctx(), phoneTok->token);
  ASSERT_TRUE(turn.ok()) << turn.error().text();
  EXPECT_EQ(turn->ttl, 86400);
  EXPECT_EQ(turn->urls, std::vector<std::string>{"turn:127.0.0.1:3478"});

  ASSERT_TRUE(client_.DeleteLink(Ctx(), pcTok->token, linkID).ok());
  EXPECT_EQ(Next(**phoneWS, "link_revoked")["from"], pcID->String());
  auto again = client_.DeleteLink(Ctx(), pcTok->token, linkID);
  EXPECT_TRUE(cloud::IsCode(again, "not_found"));
}

TEST_F(ServerTest, RefusedDialCarriesStatusAndRetryAfter) {
  const std::string session = Session("ala@example.com");
  const TestKeys k = TestKeys::Make();
  auto id = client_.RegisterPC(Ctx(), session, "Laptop", k.signPriv, k.dhPub);
  ASSERT_TRUE(id.ok());
  auto tok = client_.DeviceToken(Ctx(), k.signPriv, *id);
  ASSERT_TRUE(tok.ok());

  const Json fail{{"path", "/v1/ws"}, {"count", 1}, {"status", 503}, {"retry_after", 30}};
  ASSERT_TRUE(client_.Do(Ctx(), "POST", "/test/fail", "", &fail, nullptr).ok());
  auto refused = client_.DialWS(Ctx(), tok->token);
  ASSERT_FALSE(refused.ok());
  const cloud::APIError* e = cloud::AsAPIError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().text();
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->retryAfter, 30s);

  auto noToken = client_.DialWS(Ctx(), "nope");
  ASSERT_FALSE(noToken.ok());
  ASSERT_NE(cloud::AsAPIError(noToken.error()), nullptr);
  EXPECT_EQ(cloud::AsAPIError(noToken.error())->status, 401);

  const Json rate{{"path", "/v1/auth/challenge"}, {"count", 1}, {"status", 429}, {"retry_after", 120},
                  {"error", "rate_limited"}};
  ASSERT_TRUE(client_.Do(Ctx(), "POST", "/test/fail", "", &rate, nullptr).ok());
  auto limited = client_.DeviceToken(Ctx(), k.signPriv, *id);
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(cloud::IsCode(limited.error(), "rate_limited"));
  EXPECT_EQ(cloud::AsAPIError(limited.error())->retryAfter, 120s);
}

TEST_F(ServerTest, WebSocketLimitsAndReplacement) {
  const std::string session = Session("ala@example.com");
  const TestKeys k = TestKeys::Make();
  auto id = client_.RegisterPC(Ctx(), session, "Laptop", k.signPriv, k.dhPub);
  auto tok = client_.DeviceToken(Ctx(), k.signPriv, *id);
  ASSERT_TRUE(tok.ok());

  auto first = client_.DialWS(Ctx(), tok->token);
  ASSERT_TRUE(first.ok());
  Next(**first, "hello");
  auto second = client_.DialWS(Ctx(), tok->token);
  ASSERT_TRUE(second.ok());
  Next(**second, "hello");
  auto gone = (*first)->Read(Ctx());
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text().find("4000"), std::string::npos) << gone.error().text();

  // At the limit the message is read; one byte more closes the connection.
  std::string atLimit = R"({"t":"ping","pad":")";
  atLimit += std::string(kMaxWSMessage - atLimit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), kMaxWSMessage);
  ASSERT_TRUE((*second)->Write(Ctx(), atLimit).ok());
  Next(**second, "pong");
  std::string over = R"({"t":"ping","pad":")" + std::string(kMaxWSMessage, 'x') + "\"}";
  (void)(*second)->Write(Ctx(), over);
  auto closed = (*second)->Read(Ctx());
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().text().find("1009"), std::string::npos) << closed.error().text();
}

TEST_F(ServerTest, DropAndSilence) {
  const std::string session = Session("ala@example.com");
  const TestKeys k = TestKeys::Make();
  auto id = client_.RegisterPC(Ctx(), session, "Laptop", k.signPriv, k.dhPub);
  auto tok = client_.DeviceToken(Ctx(), k.signPriv, *id);
  ASSERT_TRUE(tok.ok());
  const Json who{{"device_id", id->String()}};

  auto ws = client_.DialWS(Ctx(), tok->token);
  ASSERT_TRUE(ws.ok());
  Next(**ws, "hello");
  ASSERT_TRUE(client_.Do(Ctx(), "POST", "/test/ws/silence", "", &who, nullptr).ok());
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"t":"ping"})").ok());
  // Nothing comes back; the drop then ends the read.
  ASSERT_TRUE(client_.Do(Ctx(), "POST", "/test/ws/drop", "", &who, nullptr).ok());
  auto r = (*ws)->Read(Ctx());
  EXPECT_FALSE(r.ok()) << "got " << (r.ok() ? *r : "");
  auto none = client_.Do(Ctx(), "POST", "/test/ws/drop", "", &who, nullptr);
  EXPECT_TRUE(cloud::IsCode(none, "not_found")) << none.text();
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  const std::string session = Session("ala@example.com");
  const TestKeys k = TestKeys::Make();
  auto id = client_.RegisterPC(Ctx(), session, "Laptop", k.signPriv, k.dhPub);
  auto tok = client_.DeviceToken(Ctx(), k.signPriv, *id);
  ASSERT_TRUE(tok.ok());
  auto ws = client_.DialWS(Ctx(), tok->token);
  ASSERT_TRUE(ws.ok());
  Next(**ws, "hello");
  // The agent is always reading; so is this thread while the service stops.
  core::Result<std::string> r = core::Error::New("not read");
  std::thread reader([&] { r = (*ws)->Read(Ctx()); });
  server_->Stop();
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("1001"), std::string::npos) << r.error().text();
  EXPECT_FALSE(client_.Login(Ctx(), "ala@example.com", kPw).ok());
}

// A self-signed certificate for 127.0.0.1 in PEM files, trusted through SSL_CERT_FILE.
class TLSFiles {
 public:
  TLSFiles() {
    dir_ = std::filesystem::temp_directory_path() / ("qmh-cloud-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "certs");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qmh-cloud test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen(CertFile().c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(KeyFile().c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    setenv("SSL_CERT_FILE", CertFile().c_str(), 1);
    setenv("SSL_CERT_DIR", (dir_ / "certs").c_str(), 1);
  }
  ~TLSFiles() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string CertFile() const { return (dir_ / "cert.pem").string(); }
  std::string KeyFile() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

TEST_F(ServerTest, TLS) {
  TLSFiles files;
  EXPECT_FALSE(LoadServerTLS(files.CertFile(), files.CertFile()).ok()) << "a certificate is no key";
  EXPECT_FALSE(LoadServerTLS(files.CertFile() + ".missing", files.KeyFile()).ok());
  auto tls = LoadServerTLS(files.CertFile(), files.KeyFile());
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  Start(*tls);
  ASSERT_EQ(server_->URL().rfind("https://127.0.0.1:", 0), 0u) << server_->URL();

  const std::string session = Session("ala@example.com");
  ASSERT_FALSE(session.empty());
  const TestKeys k = TestKeys::Make();
  auto id = client_.RegisterPC(Ctx(), session, "Laptop", k.signPriv, k.dhPub);
  auto tok = client_.DeviceToken(Ctx(), k.signPriv, *id);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  auto ws = client_.DialWS(Ctx(), tok->token);
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  Next(**ws, "hello");
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"t":"ping","id":"a"})").ok());
  EXPECT_EQ(Next(**ws, "pong")["id"], "a");
}

}  // namespace
}  // namespace qmh::clouddev
