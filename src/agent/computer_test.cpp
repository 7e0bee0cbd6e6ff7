// Computer setup up to the point where it would reach the cloud service; registration,
// renaming and the device token against a real service are in tests/setup.
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstring>

#include "agent/agent.h"
#include "agent/devicekeys.h"
#include "agent/testing.h"

namespace qmh::agent {
namespace {

using testing::MarkProtector;
using testing::TempDir;

// Rebuilding the signing key from its first 32 bytes must reproduce all 64, which shows the 64
// bytes at rest are enough. Two calls must give different keys.
TEST(DeviceKeys, LayoutAndFreshness) {
  DeviceKeys a = newDeviceKeys(), b = newDeviceKeys();
  ASSERT_EQ(a.sign.size(), 64u);
  ASSERT_EQ(a.dh.size(), 32u);
  ASSERT_EQ(a.dhPub.size(), 32u);
  // The signing key is its seed followed by the seed's public key.
  uint8_t pub[32], sk[64];
  crypto_sign_seed_keypair(pub, sk, a.sign.data());
  EXPECT_EQ(0, std::memcmp(sk, a.sign.data(), 64));
  uint8_t dhPub[32];
  ASSERT_EQ(crypto_scalarmult_base(dhPub, a.dh.data()), 0);
  EXPECT_EQ(core::Bytes(dhPub, dhPub + 32), a.dhPub);
  // At rest: seed, then the X25519 private key.
  core::SecretBytes rest = keysAtRest(a);
  ASSERT_EQ(rest.size(), 64u);
  EXPECT_EQ(0, std::memcmp(rest.data(), a.sign.data(), 32));
  EXPECT_EQ(0, std::memcmp(rest.data() + 32, a.dh.data(), 32));
  EXPECT_NE(a.sign.bytes(), b.sign.bytes());
  EXPECT_NE(a.dh.bytes(), b.dh.bytes());
}

// Every case must stop before the agent's state changes: the phase is unchanged and no device id
// is saved. Checks run in order: name, then password, then session.
TEST(Computer, ChecksBeforeTheCloud) {
  const std::string forty(40, 'k');
  struct Case {
    const char* name;
    bool session;
    std::string pcName, password;
    std::string want;
  };
  const Case cases[] = {
      {"41 characters", true, forty + "k", "hasło-konta-1", "invalid_name"},
      {"only blanks", true, "   ", "hasło-konta-1", "invalid_name"},
      {"name checked before password", true, "", "", "invalid_name"},
      {"no password", true, "Biurko", "", "not_logged_in"},
      {"new computer without a session", false, "Biurko", "hasło-konta-1", "not_logged_in"},
      {"forty characters with blanks reach the cloud", true, "  " + forty + "  ", "hasło-konta-1", "network"},
  };
  for (const auto& c : cases) {
    TempDir d;
    State s;
    if (c.session) s.session_enc.bytes = MarkProtector::Seal("sesja");
    ASSERT_FALSE(save(s, d.path()));
    Options o;
    o.ServerURL = "http://127.0.0.1:1";
    o.DataDir = d.path();
    o.Protector = std::make_shared<MarkProtector>();
    auto a = Agent::New(std::move(o));
    ASSERT_TRUE(a.ok());
    const std::string phase = (*a)->GetStatus().phase;
    core::Error err = (*a)->SetupComputer(core::Context::Background(), c.pcName, c.password);
    EXPECT_EQ(toIPCError(err).code, c.want) << c.name << ": " << err.text();
    EXPECT_EQ((*a)->GetStatus().phase, phase) << c.name;
    EXPECT_TRUE(std::move(loadState(d.path())).value().device_id.IsNil()) << c.name;
  }
}

// With no device, Rename reports kNotReady, but an over-long name is refused as kInvalidName
// before that. deviceToken also reports kNotReady.
TEST(Computer, RenameAndTokenNeedASetUpComputer) {
  TempDir d;
  Options o;
  o.ServerURL = "http://127.0.0.1:1";
  o.DataDir = d.path();
  o.Protector = std::make_shared<MarkProtector>();
  auto a = Agent::New(std::move(o));
  ASSERT_TRUE(a.ok());
  const auto ctx = core::Context::Background();
  EXPECT_TRUE((*a)->Rename(ctx, "Biurko") == kNotReady);
  EXPECT_TRUE((*a)->Rename(ctx, std::string(41, 'x')) == kInvalidName);  // the name is checked first
  auto tok = (*a)->deviceToken(ctx);
  EXPECT_TRUE(!tok.ok() && tok.error() == kNotReady);
}

}  // namespace
}  // namespace qmh::agent
