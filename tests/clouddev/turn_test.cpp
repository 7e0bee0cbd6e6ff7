// TURN credentials: refused without a TURN server, otherwise in the REST-secret form a
// coturn with use-auth-secret accepts.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cloud/records.h"
#include "core/base64.h"
#include "fixture.h"

namespace qmh::e2e {
namespace {

// The fixture passes this URL as -turn-url, and the credentials must list it unchanged as their
// only entry.
const char* const kTurnURL = "turn:127.0.0.1:3478?transport=udp";
const char* const kTurnSecret = "coturn-static-auth-secret-for-tests";

using NoTurn = CloudTest;

// NoTurn keeps the fixture's own options, so neither the computer's nor the phone's device token
// gets credentials; each call must fail with 503 turn_unavailable.
TEST_F(NoTurn, TurnIsUnavailable) {
  auto o = NewOwner();
  ASSERT_OK(o);
  for (const Device* d : {&o->pc, &o->phone}) {
    auto creds = pc_.Turn(Bg(), d->token);
    EXPECT_EQ(Describe(creds), "503 turn_unavailable") << d->name;
  }
}

class WithTurn : public CloudTest {
 protected:
  std::vector<std::string> Options() const override {
    return {"-test-api", "-turn-url", kTurnURL, "-turn-secret", kTurnSecret};
  }
};

// The credential a coturn with use-auth-secret expects: HMAC-SHA1 of the username under the shared
// secret, in standard base64 with padding.
std::string HmacSha1B64(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return core::StdB64Encode(core::Bytes(mac, mac + len));
}

TEST_F(WithTurn, CredentialsInTheRestSecretForm) {
  auto o = NewOwner();
  ASSERT_OK(o);
  for (const Device* d : {&o->pc, &o->phone}) {
    SCOPED_TRACE(d->name);
    const int64_t before = core::Time::Now().unix();
    auto creds = pc_.Turn(Bg(), d->token);
    ASSERT_OK(creds);
    EXPECT_EQ(creds->urls, std::vector<std::string>{kTurnURL});
    EXPECT_GT(creds->ttl, 0);

    // The username must be "<expiry in unix seconds>:<device id>", with the expiry about ttl
    // seconds after the call; for example, before=1000 and ttl=86400 allow 87399 up to the time
    // after the call plus 86401, one second of slack on each side for a clock tick.
    const auto colon = creds->username.find(':');
    ASSERT_NE(colon, std::string::npos) << creds->username;
    EXPECT_EQ(creds->username.substr(colon + 1), d->id.String());
    const int64_t expiry = std::stoll(creds->username.substr(0, colon));
    EXPECT_GE(expiry, before + creds->ttl - 1);
    EXPECT_LE(expiry, core::Time::Now().unix() + creds->ttl + 1);
    EXPECT_EQ(creds->credential, HmacSha1B64(kTurnSecret, creds->username));
  }
  // Only a device token opens this road: an empty token and the account's session token are both
  // 401.
  EXPECT_EQ(Describe(pc_.Turn(Bg(), "")), "401 unauthorized");
  EXPECT_EQ(Describe(pc_.Turn(Bg(), o->session)), "401 unauthorized");
  EXPECT_EQ(svc_->Log().find(kTurnSecret), std::string::npos) << "the secret must not be logged";
}

}  // namespace
}  // namespace qmh::e2e
