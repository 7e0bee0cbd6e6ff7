#include "turn.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

TEST(Turn, RestSecretForm) {
  auto dev = core::UUID::Parse("6f1c1f0e-59a4-4c61-9d37-2a2c1ec4c9a1");
  ASSERT_TRUE(dev.ok());
  TurnIssuer issuer({"turn:127.0.0.1:3478?transport=udp"}, "s3cret");
  const TurnGrant g = issuer.Grant(*dev, SysTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(g.urls, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
  EXPECT_EQ(g.username, "1700086400:6f1c1f0e-59a4-4c61-9d37-2a2c1ec4c9a1");
  // printf '%s' "$user" | openssl dgst -sha1 -hmac s3cret -binary | base64
  EXPECT_EQ(g.credential, "hg46rdoMRGHZsTNNQWiYyl6VOuE=");
  EXPECT_EQ(g.ttl, 86400);
}

}  // namespace
}  // namespace qmh::clouddev
