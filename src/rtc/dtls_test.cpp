/*
 * Drives two real DTLS endpoints against each other with no network: each send callback appends to
 * the other side's queue, and the loop delivers one datagram to each side in turn until both
 * queues are empty. The tests cover a handshake followed by records in both directions, refusal
 * when either side is shown a wrong fingerprint, the first-byte demultiplexer, and the fingerprint
 * text form.
 */
#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace qmh::rtc {
namespace {

// The two endpoints are stepped by hand over in-memory datagram queues.
TEST(Dtls, HandshakeAndRecordsBothWays) {
  auto cc = Certificate::Generate();
  auto sc = Certificate::Generate();
  ASSERT_TRUE(cc.ok() && sc.ok());
  std::deque<core::Bytes> toClient, toServer;
  auto c = Dtls::New(*cc, DtlsRole::kClient, {{"sha-256", sc->fingerprint()}},
                     [&](std::span<const uint8_t> d) { toServer.emplace_back(d.begin(), d.end()); });
  auto s = Dtls::New(*sc, DtlsRole::kServer, {{"sha-256", cc->fingerprint()}},
                     [&](std::span<const uint8_t> d) { toClient.emplace_back(d.begin(), d.end()); });
  ASSERT_TRUE(c.ok() && s.ok());
  ASSERT_FALSE((*c)->Start());
  std::vector<core::Bytes> atClient, atServer;
  bool clientUp = false, serverUp = false;
  while (!toClient.empty() || !toServer.empty()) {
    if (!toServer.empty()) {
      auto in = (*s)->Receive(toServer.front());
      toServer.pop_front();
      ASSERT_TRUE(in.ok()) << in.error().text();
      serverUp |= in->connected;
      for (auto& d : in->data) atServer.push_back(d);
    }
    if (!toClient.empty()) {
      auto in = (*c)->Receive(toClient.front());
      toClient.pop_front();
      ASSERT_TRUE(in.ok()) << in.error().text();
      clientUp |= in->connected;
      for (auto& d : in->data) atClient.push_back(d);
    }
    // Every datagram waiting for the server must stay within the default 1200-byte MTU.
    for (const auto& d : toServer) EXPECT_LE(d.size(), 1200u);
    // Runs once only: the empty markers pushed below make both vectors non-empty, so the real
    // records land at index 1, as the checks after the loop expect.
    if (clientUp && serverUp && atServer.empty() && atClient.empty()) {
      const core::Bytes a(1200, 0xaa), b{1, 2, 3};
      ASSERT_FALSE((*c)->Send(a));
      ASSERT_FALSE((*s)->Send(b));
      atServer.push_back({});  // marks that the records were sent
      atClient.push_back({});
    }
  }
  ASSERT_TRUE(clientUp && serverUp);
  ASSERT_EQ(atServer.size(), 2u);
  ASSERT_EQ(atClient.size(), 2u);
  EXPECT_EQ(atServer[1], core::Bytes(1200, 0xaa));
  EXPECT_EQ(atClient[1], (core::Bytes{1, 2, 3}));
}

TEST(Dtls, WrongFingerprintIsRefused) {
  auto cc = Certificate::Generate();
  auto sc = Certificate::Generate();
  auto other = Certificate::Generate();
  ASSERT_TRUE(cc.ok() && sc.ok() && other.ok());
  struct Case {
    const char* name;
    std::string clientSees, serverSees;
  } cases[] = {
      {"server is not who it claims", other->fingerprint(), cc->fingerprint()},
      {"client is not who it claims", sc->fingerprint(), other->fingerprint()},
  };
  for (const auto& c : cases) {
    std::deque<core::Bytes> toClient, toServer;
    auto cl = Dtls::New(*cc, DtlsRole::kClient, {{"sha-256", c.clientSees}},
                        [&](std::span<const uint8_t> d) { toServer.emplace_back(d.begin(), d.end()); });
    auto sv = Dtls::New(*sc, DtlsRole::kServer, {{"sha-256", c.serverSees}},
                        [&](std::span<const uint8_t> d) { toClient.emplace_back(d.begin(), d.end()); });
    ASSERT_TRUE(cl.ok() && sv.ok());
    ASSERT_FALSE((*cl)->Start());
    core::Error failure;
    // Delivery stops at the first error from either side; that error must mention the fingerprint.
    while (!failure && (!toClient.empty() || !toServer.empty())) {
      if (!toServer.empty()) {
        auto in = (*sv)->Receive(toServer.front());
        toServer.pop_front();
        if (!in) failure = in.error();
      }
      if (!failure && !toClient.empty()) {
        auto in = (*cl)->Receive(toClient.front());
        toClient.pop_front();
        if (!in) failure = in.error();
      }
    }
    ASSERT_TRUE(failure) << c.name;
    EXPECT_NE(failure.text().find("fingerprint"), std::string::npos) << c.name << ": " << failure.text();
    // At least one endpoint must refuse to send after the failure.
    EXPECT_FALSE((*cl)->Send(core::Bytes{1}).ok() && (*sv)->Send(core::Bytes{1}).ok()) << c.name;
  }
}

TEST(Dtls, DemultiplexesByFirstByte) {
  struct Case {
    core::Bytes d;
    bool dtls;
  } cases[] = {{{}, false}, {{0x00, 0x01}, false}, {{19}, false}, {{20}, true}, {{22, 0xfe}, true},
               {{63}, true}, {{64}, false}, {{0x80}, false}};
  for (const auto& c : cases) EXPECT_EQ(Dtls::IsDtls(c.d), c.dtls) << int(c.d.empty() ? -1 : c.d[0]);
}

TEST(Certificate, FingerprintForm) {
  auto c = Certificate::Generate();
  ASSERT_TRUE(c.ok());
  // SHA-256 gives 32 bytes as hex pairs joined by colons: 64 digits plus 31 colons is 95
  // characters, which is 32 × 3 − 1.
  EXPECT_EQ(c->fingerprint().size(), 32u * 3 - 1);
  EXPECT_EQ(c->fingerprint(), *CertificateFingerprint(c->cert(), "sha-256"));
  EXPECT_EQ(CertificateFingerprint(c->cert(), "sha-1")->size(), 20u * 3 - 1);
  // MD5 is not an accepted algorithm, so no fingerprint is produced.
  EXPECT_FALSE(CertificateFingerprint(c->cert(), "md5").ok());
  auto d = Certificate::Generate();
  EXPECT_NE(c->fingerprint(), d->fingerprint());
}

}  // namespace
}  // namespace qmh::rtc
