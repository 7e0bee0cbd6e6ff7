/*
 * Checks the server-list builder and the URI parser: which entries appear and in what order, the
 * parsed fields with their defaults, and a set of URIs that must all be refused.
 */
#include "rtc/ice.h"

#include <gtest/gtest.h>

namespace qmh::rtc {
namespace {

TEST(IceServers, StunFirstThenTurnWhenGiven) {
  struct Case {
    const char* name;
    std::string stun;
    std::vector<std::string> turn;
    std::string user;
    std::size_t entries;
  } cases[] = {
      {"stun only", "stun.example.net:19302", {}, "", 1},
      {"no stun: nothing", "", {}, "", 0},
      {"turn without user is left out", "s:1", {"turn:t:3478"}, "", 1},
      {"turn with user", "s:1", {"turn:t:3478", "turn:t:3478?transport=tcp"}, "u", 2},
  };
  // TURN URLs given without a user name add nothing, so that case keeps only its STUN entry.
  for (const auto& c : cases) {
    auto list = ICE(c.stun, c.turn, c.user, "secret");
    ASSERT_EQ(list.size(), c.entries) << c.name;
    if (!c.stun.empty()) {
      EXPECT_EQ(list[0].urls, std::vector<std::string>{"stun:" + c.stun}) << c.name;
      EXPECT_TRUE(list[0].username.empty());
    }
    if (c.entries == 2) {
      EXPECT_EQ(list[1].urls, c.turn);
      EXPECT_EQ(list[1].username, "u");
      EXPECT_EQ(list[1].credential, "secret");
    }
  }
}

TEST(IceUrl, Parses) {
  struct Case {
    const char* url;
    IceScheme scheme;
    const char* host;
    uint16_t port;
    IceTransport transport;
  } cases[] = {
      {"stun:127.0.0.1:3478", IceScheme::kStun, "127.0.0.1", 3478, IceTransport::kUdp},
      {"stun:example.org", IceScheme::kStun, "example.org", 3478, IceTransport::kUdp},
      {"turn:10.0.0.1:5000?transport=tcp", IceScheme::kTurn, "10.0.0.1", 5000, IceTransport::kTcp},
      {"turn:[::1]:3479?transport=udp", IceScheme::kTurn, "::1", 3479, IceTransport::kUdp},
      {"turns:relay.example.org", IceScheme::kTurns, "relay.example.org", 5349, IceTransport::kTcp},
  };
  // The IPv6 case must come back without brackets, and "turns:" with no port must get 5349 and
  // TCP.
  for (const auto& c : cases) {
    auto u = ParseIceUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
  }
}

TEST(IceUrl, RefusesMalformed) {
  // Each fails at a different step: no scheme, unknown scheme, no host, port 0, port above 65535,
  // junk after the port, an authority part, a query on STUN, TLS over UDP, an unknown transport,
  // an unclosed bracket, a space in the host, and an empty port.
  for (const char* url : {"", "http://x", "stun:", "stun:host:0", "stun:host:99999", "stun:host:12x",
                          "stun://host", "stun:host?transport=tcp", "turns:h?transport=udp",
                          "turn:h?transport=sctp", "turn:[::1", "turn:ho st:1", "stun:host:"}) {
    EXPECT_FALSE(ParseIceUrl(url).ok()) << url;
  }
}

}  // namespace
}  // namespace qmh::rtc
