// HTTPS and WSS against a test certificate authority named by SSL_CERT_FILE, the way
// OpenSSL lets a system's store be replaced.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/client.h"
#include "cloud/testserver.h"

namespace qmh::cloud {
namespace {

using testing::Request;
using testing::Response;
using testing::TestServer;
using testing::WSPeer;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Each certificate gets its own fresh P-256 key pair.
Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuerKey` (self-signed when `issuer`
// is null), with the given subjectAltName (none when null).
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* san, bool ca) {
  Cert cert(X509_new(), X509_free);
  // Version value 2 means an X.509 v3 certificate, which is needed for the extensions added below.
  X509_set_version(cert.get(), 2);
  // A static counter gives each certificate made in the process its own serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until a day ahead, so small clock differences do not fail verification.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For a self-signed certificate the issuer name is its own subject name.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  // CA certificates may sign others; server certificates are marked as end entities. Both
  // constraints are critical.
  AddExt(cert.get(), iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san != nullptr) AddExt(cert.get(), iss, NID_subject_alt_name, san);
  // Signing comes last, after every field and extension is set, because any later change would
  // invalidate the signature.
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

// Members initialize in declaration order, so `key` exists before `cert` is signed with it; the
// result is a self-signed CA.
struct Authority {
  Key key = NewKey();
  Cert cert = MakeCert(key.get(), "Test CA", nullptr, key.get(), nullptr, true);
};

// A server context with a certificate for `san`, issued by `ca`.
std::shared_ptr<SSL_CTX> ServerContext(const Authority& ca, const char* san) {
  Key key = NewKey();
  Cert cert = MakeCert(key.get(), "test server", ca.cert.get(), ca.key.get(), san, false);
  // The context takes its own references to the certificate and key, so the local Key and Cert can
  // be freed on return.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return ctx;
}

// Points SSL_CERT_FILE (and an empty SSL_CERT_DIR) at a file holding only `ca`, for the
// clients made while it lives.
class TrustStore {
 public:
  // mkstemp replaces the XXXXXX in `tmpl` with a unique name and opens the file; the CA is written
  // into it as PEM.
  explicit TrustStore(const Authority& ca) {
    char tmpl[] = "/tmp/qmh-cloud-ca-XXXXXX";
    const int fd = mkstemp(tmpl);
    path_ = tmpl;
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, ca.cert.get());
    fclose(f);
    char dir[] = "/tmp/qmh-cloud-cadir-XXXXXX";
    // An empty directory for SSL_CERT_DIR keeps the system's certificate directory from adding any
    // trust.
    dir_ = mkdtemp(dir);
    Save("SSL_CERT_FILE", path_);
    Save("SSL_CERT_DIR", dir_);
  }
  // Restores each variable to its saved value, or unsets it if it had none, then removes the
  // temporary file and directory.
  ~TrustStore() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

 private:
  // Records the previous value (nullopt when unset) before overwriting it, so the destructor can
  // put it back.
  void Save(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  std::string path_;
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The path the client dials for WebSocket gets an echo loop that returns each data message until a
// close frame or the end of the connection. Any other request gets a 200 with a fixed token body.
Response Handle(const Request& r) {
  if (r.target == "/v1/ws?v=1") {
    Response up;
    up.upgrade = [](WSPeer& p) {
      while (auto m = p.Read()) {
        if (m->opcode == WSPeer::kClose) return;
        p.Write(m->opcode, m->payload);
      }
    };
    return up;
  }
  Response ok;
  ok.body = R"({"token":"over-tls"})";
  return ok;
}

TEST(TLS, TrustedCertificateForTheAddress) {
  Authority ca;
  TrustStore trust(ca);
  auto ctx = ServerContext(ca, "IP:127.0.0.1");
  TestServer srv(Handle, ctx.get());
  const Client c = Client::New(srv.Base());
  auto tok = c.Login(core::Context::Background(), "a@b.pl", "pw");
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(*tok, "over-tls");

  EXPECT_EQ(c.WSURL().rfind("wss://", 0), 0u);
  auto ws = c.DialWS(core::Context::Background(), "dev");
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  ASSERT_TRUE((*ws)->Write(core::Context::Background(), "over wss").ok());
  EXPECT_EQ((*ws)->Read(core::Context::Background()).value_or(""), "over wss");
  (*ws)->Close();
}

TEST(TLS, CertificatesThatMustNotBeTrusted) {
  Authority ca, stranger;
  struct Case {
    const char* name;
    const Authority& issuer;
    const char* san;
  };
  // Each case breaks one condition: the name does not match, the address does not match, or the
  // chain leads to an authority outside the trust store.
  const Case cases[] = {
      {"another name", ca, "DNS:other.example"},
      {"another address", ca, "IP:127.0.0.2"},
      {"unknown authority", stranger, "IP:127.0.0.1"},
  };
  // A single trust store holding only `ca` serves every case, and each iteration gets its own
  // server.
  TrustStore trust(ca);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto ctx = ServerContext(cs.issuer, cs.san);
    TestServer srv(Handle, ctx.get());
    const Client c = Client::New(srv.Base());
    auto tok = c.Login(core::Context::Background(), "a@b.pl", "pw");
    ASSERT_FALSE(tok.ok());
    // A certificate failure must come back as a transport error, not as an API error carrying an
    // HTTP status.
    EXPECT_EQ(AsAPIError(tok.error()), nullptr);
    EXPECT_NE(tok.error().text().find("certificate"), std::string::npos) << tok.error().text();
    EXPECT_FALSE(c.DialWS(core::Context::Background(), "dev").ok());
    // The handshake fails before any request is sent, so the server records none.
    EXPECT_TRUE(srv.Requests().empty());
  }
}

}  // namespace
}  // namespace qmh::cloud
