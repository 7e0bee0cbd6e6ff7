/*
 * Checks Coturn from outside: instances started together get separate port blocks, destroying the
 * object ends the server and frees its UDP port, and a secret that is empty or holds a line break
 * is refused.
 */
#include "coturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

namespace qmh::e2e {
namespace {

bool UdpPortFree(int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(Coturn, InstancesAtOnceHaveBlocksOfTheirOwn) {
  std::vector<std::unique_ptr<Coturn>> running;
  std::set<int> blocks;
  for (int i = 0; i < 3; ++i) {
    auto t = Coturn::Start("secret");
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ((*t)->URL(), "turn:127.0.0.1:" + std::to_string((*t)->port()));
    EXPECT_EQ((*t)->maxRelayPort() - (*t)->port(), Coturn::kBlock - 1);
    // Ports in the same kBlock-sized range share a quotient, so three distinct quotients put the
    // instances in different ranges.
    blocks.insert((*t)->port() / Coturn::kBlock);
    running.push_back(std::move(*t));
  }
  EXPECT_EQ(blocks.size(), running.size());
}

TEST(Coturn, EndsWithItsObject) {
  auto t = Coturn::Start("secret");
  ASSERT_TRUE(t.ok()) << t.error().text();
  const pid_t pid = (*t)->process().pid();
  const int port = (*t)->port();
  EXPECT_FALSE(UdpPortFree(port));
  t->reset();
  // Signal 0 only tests whether the pid exists; ESRCH shows the server was ended and reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(UdpPortFree(port));
}

TEST(Coturn, SecretMustBeOneLine) {
  for (const char* secret : {"", "a\nno-auth", "a\r"}) {
    auto t = Coturn::Start(secret);
    EXPECT_FALSE(t.ok()) << secret;
  }
}

}  // namespace
}  // namespace qmh::e2e
