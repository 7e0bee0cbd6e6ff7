// qmh-cloud as a program: its options, start and stop, state kept across a restart, the
// test roads only when asked for, TLS, and a log that holds no secret.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "cloud/records.h"
#include "fixture.h"
#include "proto/proto.h"

namespace qmh::e2e {
namespace {

// An account confirmed with its mailed code and a computer registered in it, with a
// device token.
struct PCAccount {
  DeviceKeys keys;
  core::UUID id;
  std::string token;
};
core::Result<PCAccount> NewPCAccount(const cloud::Client& c, const TestAPI& api, const std::string& email,
                                     const std::string& password) {
  if (auto err = c.Register(Bg(), "A", "B", email, password, "pl")) return err;
  auto code = api.LastMail(email);
  if (!code.ok()) return code.error();
  auto session = c.Verify(Bg(), email, code->code, password);
  if (!session.ok()) return session.error();
  PCAccount pc{DeviceKeys::New(), {}, {}};
  auto id = c.RegisterPC(Bg(), *session, "Biurko", pc.keys.signPriv.bytes(), pc.keys.dhPub);
  if (!id.ok()) return id.error();
  pc.id = *id;
  auto tok = c.DeviceToken(Bg(), pc.keys.signPriv.bytes(), pc.id);
  if (!tok.ok()) return tok.error();
  pc.token = tok->token;
  return pc;
}

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-clouddev-prog-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CloudProgram, HelpDocumentsEveryOption) {
  TempDir dir;
  for (const char* flag : {"-help", "-h", "--help"}) {
    Ran r = RunToEnd({CloudBinary(), flag}, {}, dir.path());
    EXPECT_EQ(r.status, 0) << flag << "\n" << r.err;
    const std::string text = r.out + r.err;
    for (const char* option :
         {"-listen", "-public", "-tls-cert", "-tls-key", "-test-api", "-turn-url", "-turn-secret", "-token-ttl",
          "-state"}) {
      EXPECT_NE(text.find(option), std::string::npos) << flag << " does not mention " << option << ":\n" << text;
    }
    EXPECT_NE(text.find("127.0.0.1:8440"), std::string::npos) << "the default address:\n" << text;
  }
}

// Arguments that cannot be used stop the program at once with status 2, before it
// listens anywhere. Non-loopback addresses are ones this machine does not have, so a
// program that tried to bind one anyway would fail with another status.
TEST(CloudProgram, BadArgumentsExitWithStatusTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"-no-such-option"}},
      {{"-listen", "192.0.2.1:0"}},
      {{"-listen", "127.0.0.1"}},
      {{"-listen", "127.0.0.1:99999"}},
      {{"-tls-cert", "/nonexistent/cert.pem"}},
      {{"-tls-key", "/nonexistent/key.pem"}},
      {{"-turn-url", "turn:127.0.0.1:3478"}},
      {{"-turn-secret", "s"}},
      {{"-token-ttl", "fifteen minutes"}},
      {{"-listen", "127.0.0.1:0", "stray"}},
  };
  for (const Case& cs : cases) {
    std::vector<std::string> argv{CloudBinary()};
    argv.insert(argv.end(), cs.args.begin(), cs.args.end());
    Process p(argv, {}, dir.path());
    const auto status = p.Wait(kStopLimit);
    std::string shown;
    for (const auto& a : cs.args) shown += a + " ";
    EXPECT_EQ(status, std::optional<int>(2)) << shown << "\n" << p.Stderr();
    EXPECT_EQ(p.Stderr().find("listening on"), std::string::npos) << shown;
  }
}

// Ready well within the generous limit (the speed figure is bench_clouddev_start's),
// and a stop signal ends it cleanly: connections closed with 1001, status 0.
TEST(CloudProgram, StartsAndStopsCleanly) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto svc = CloudService::Start({"-test-api"});
    ASSERT_OK(svc);
    const cloud::Client c = cloud::Client::New((*svc)->Base());
    const TestAPI api(c);
    const std::string email = "stop@example.com";
    const std::string password = "korale-Wisla-2024";
    auto pc = NewPCAccount(c, api, email, password);
    ASSERT_OK(pc);
    auto conn = c.DialWS(Bg(), pc->token);
    ASSERT_OK(conn);
    Socket ws(std::move(*conn));
    ASSERT_OK(ws.Await("hello"));

    (*svc)->process().Signal(sig);
    auto ended = ws.AwaitEnd(kStopLimit);
    ASSERT_OK(ended);
    EXPECT_NE(ended->find("1001"), std::string::npos) << *ended;
    EXPECT_EQ((*svc)->process().Wait(kStopLimit), std::optional<int>(0)) << (*svc)->Log();
    EXPECT_NE((*svc)->Log().find("qmh-cloud: stopped"), std::string::npos) << (*svc)->Log();
    // Nothing answers any more.
    auto after = c.Login(Bg(), email, password);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(cloud::AsAPIError(after.error()), nullptr) << after.error().text();
  }
}

// With -state a restart on the same port keeps the account and the device: a device
// token issued before still opens the WebSocket, the old password still logs in, and the
// clock stays where the test road moved it.
TEST(CloudProgram, StateSurvivesARestart) {
  TempDir dir;
  const std::string state = dir.path() + "/state.json";
  auto first = CloudService::Start({"-test-api", "-state", state});
  ASSERT_OK(first);
  const int port = (*first)->port();
  const cloud::Client c = cloud::Client::New((*first)->Base());
  const TestAPI api(c);
  const std::string email = "restart@example.com";
  const std::string password = "korale-Wisla-2024";
  auto pc = NewPCAccount(c, api, email, password);
  ASSERT_OK(pc);
  ASSERT_OK(api.AdvanceClock("10m"));
  ASSERT_EQ((*first)->Stop(), std::optional<int>(0)) << (*first)->Log();
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0) << (*first)->Log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string firstLog = (*first)->Log();
  first->reset();

  auto second = CloudService::StartOnPort(port, {"-test-api", "-state", state});
  ASSERT_OK(second) << firstLog;
  ASSERT_EQ((*second)->Base(), c.base());
  auto conn = c.DialWS(Bg(), pc->token);
  ASSERT_OK(conn) << (*second)->Log();
  Socket ws(std::move(*conn));
  ASSERT_OK(ws.Await("hello"));
  EXPECT_OK(c.Login(Bg(), email, password));
  EXPECT_EQ(Describe(c.Login(Bg(), email, "inne-Haslo-Brzoza-9")), "401 invalid_credentials");
  // The token lives 15 minutes: 10 of them went before the restart.
  ASSERT_OK(api.AdvanceClock("6m"));
  EXPECT_EQ(Describe(c.Links(Bg(), pc->token)), "401 unauthorized");
  ws.Close();
  EXPECT_EQ((*second)->Stop(), std::optional<int>(0)) << (*second)->Log();
}

// A state file that is there but cannot be used stops the start, naming the file.
TEST(CloudProgram, UnusableStateFileStopsTheStart) {
  TempDir dir;
  const std::string corrupt = dir.path() + "/corrupt.json";
  {
    std::unique_ptr<FILE, decltype(&fclose)> f(std::fopen(corrupt.c_str(), "w"), fclose);
    ASSERT_TRUE(f);
    std::fputs("{\"version\":1,\"accounts\":[{\"id\":", f.get());
  }
  for (const std::string& path : {corrupt, dir.path()}) {
    Process p({CloudBinary(), "-listen", "127.0.0.1:0", "-state", path}, {}, dir.path());
    EXPECT_EQ(p.Wait(kStopLimit), std::optional<int>(1)) << path << "\n" << p.Stderr();
    EXPECT_NE(p.Stderr().find(path), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("listening on"), std::string::npos) << p.Stderr();
  }
}

class WithoutTestAPI : public CloudTest {
 protected:
  std::vector<std::string> Options() const override { return {}; }
};

TEST_F(WithoutTestAPI, TestRoadsAreNotThere) {
  const std::string email = NewEmail();
  ASSERT_OK(pc_.Register(Bg(), "A", "B", email, "korale-Wisla-2024", "pl"));
  EXPECT_TRUE(svc_->WaitForLog("mail " + email + " code ")) << "the code still reaches the log";
  EXPECT_EQ(Describe(api_->LastMail(email)), "404 not_found");
  EXPECT_EQ(Describe(api_->Fail({"/v1/account/login", 1, 503, 0, "", "", ""})), "404 not_found");
  EXPECT_EQ(Describe(api_->TokenTTL("0s", true)), "404 not_found");
  EXPECT_EQ(Describe(api_->DropWS(core::UUID::New())), "404 not_found");
  EXPECT_EQ(Describe(pc_.Login(Bg(), email, "korale-Wisla-2024")), "403 not_verified") << "no failure injected";
}

using ServiceLog = CloudTest;

// Codes go to the log by design; passwords, tokens and claim keys never.
TEST_F(ServiceLog, HoldsNoSecret) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto login = pc_.Login(Bg(), o->email, o->password);
  ASSERT_OK(login);
  auto offer = NewOffer(o->pc);
  ASSERT_OK(offer);
  ASSERT_OK(phone_.Claim(Bg(), o->phone.token, offer->pairingID, offer->claimKey));
  ASSERT_OK(o->pcWS->Await("link_pending"));
  const std::string log = svc_->Log();
  struct Secret {
    const char* name;
    std::string value;
  };
  const Secret secrets[] = {
      {"password", o->password},
      {"session from verify", o->session},
      {"session from login", *login},
      {"computer's device token", o->pc.token},
      {"phone's device token", o->phone.token},
      {"claim key", proto::B64(offer->claimKey)},
  };
  for (const Secret& s : secrets) {
    ASSERT_FALSE(s.value.empty()) << s.name;
    EXPECT_EQ(log.find(s.value), std::string::npos) << s.name << " is in the log";
  }
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in `dir`.
bool WriteCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) return false;
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;

  std::unique_ptr<FILE, decltype(&fclose)> cf(std::fopen((dir + "/cert.pem").c_str(), "w"), fclose);
  std::unique_ptr<FILE, decltype(&fclose)> kf(std::fopen((dir + "/key.pem").c_str(), "w"), fclose);
  return cf && kf && PEM_write_X509(cf.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// Points OpenSSL's default store at one file for the clients made meanwhile.
class TrustOnly {
 public:
  explicit TrustOnly(const std::string& file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustOnly() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(CloudProgram, ServesHttpsAndWss) {
  TempDir dir;
  ASSERT_TRUE(WriteCertificate(dir.path()));
  auto svc = CloudService::Start(
      {"-test-api", "-tls-cert", dir.path() + "/cert.pem", "-tls-key", dir.path() + "/key.pem"});
  ASSERT_OK(svc);
  ASSERT_EQ((*svc)->Base().rfind("https://", 0), 0u) << (*svc)->Base();

  // Without the certificate trusted, nothing gets through.
  {
    TrustOnly none(dir.path() + "/missing.pem");
    auto refused = cloud::Client::New((*svc)->Base()).Login(Bg(), "a@example.com", "korale-Wisla-2024");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(cloud::AsAPIError(refused.error()), nullptr) << refused.error().text();
  }

  TrustOnly trust(dir.path() + "/cert.pem");
  const cloud::Client c = cloud::Client::New((*svc)->Base());
  const TestAPI api(c);
  const std::string email = "tls@example.com";
  const std::string password = "korale-Wisla-2024";
  auto pc = NewPCAccount(c, api, email, password);
  ASSERT_OK(pc);
  auto conn = c.DialWS(Bg(), pc->token);
  ASSERT_OK(conn);
  Socket ws(std::move(*conn));
  ASSERT_OK(ws.Await("hello"));
  ASSERT_OK(ws.Sync());
  ws.Close();

  // Plain HTTP to the TLS port is no conversation.
  auto plain = cloud::Client::New("http://127.0.0.1:" + std::to_string((*svc)->port())).Login(Bg(), email, password);
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ((*svc)->Stop(), std::optional<int>(0)) << (*svc)->Log();
}

}  // namespace
}  // namespace qmh::e2e
