// Sessions through a local coturn with credentials in the development cloud's REST
// scheme: relay-only peers connect over relayed candidates alone and carry data intact,
// and a relay-only peer whose credential is refused gets no connection at all instead of
// falling back to its host addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/queue.h"
#include "core/uuid.h"
#include "coturn.h"
#include "qmh-cloud/turn.h"
#include "rtc/loopback.h"
#include "rtc/session.h"

namespace qmh::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "relay-test-secret";
constexpr std::size_t kMiB = 1024 * 1024;

using Outcome = rtc::Negotiation;

Outcome Negotiate(rtc::Config offerer, rtc::Config answerer, std::chrono::seconds limit) {
  return rtc::Negotiate(std::move(offerer), std::move(answerer), {"qmh"}, limit);
}

// A session's configuration on loopback with `turn` as its TURN server and a credential
// made as qmh-cloud makes them, under `secret`; and the TURN user name.
struct Side {
  rtc::Config cfg;
  std::string user;
};
Side Config(const Coturn& turn, std::string_view secret, bool relayOnly) {
  const clouddev::TurnIssuer issuer({turn.URL()}, secret);
  const clouddev::TurnGrant g = issuer.Grant(core::UUID::New(), std::chrono::system_clock::now());
  Side s{rtc::config(rtc::ICE("", g.urls, g.username, g.credential)), g.username};
  s.cfg.localAddresses = {"127.0.0.1"};
  s.cfg.relayOnly = relayOnly;
  return s;
}

struct Candidate {
  std::string address, type, relatedAddress;
  int port = 0;
};

// "candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY ADDRESS PORT typ TYPE [raddr A rport P]"
Candidate Parse(const std::string& line) {
  std::istringstream in(line);
  std::string foundation, component, transport, priority, typ, raddr;
  Candidate c;
  in >> foundation >> component >> transport >> priority >> c.address >> c.port >> typ >> c.type >> raddr >>
      c.relatedAddress;
  return c;
}

// Every candidate is a relayed address of `turn` that names no local address, and there
// is at least one.
void ExpectOnlyRelayed(const std::vector<std::string>& sent, const Coturn& turn) {
  EXPECT_FALSE(sent.empty());
  for (const std::string& line : sent) {
    const Candidate c = Parse(line);
    EXPECT_EQ(c.type, "relay") << line;
    EXPECT_EQ(c.address, "127.0.0.1") << line;
    EXPECT_GE(c.port, turn.minRelayPort()) << line;
    EXPECT_LE(c.port, turn.maxRelayPort()) << line;
    EXPECT_EQ(c.relatedAddress, "0.0.0.0") << line;
  }
}

bool SentType(const std::vector<std::string>& sent, std::string_view type) {
  for (const std::string& line : sent) {
    if (Parse(line).type == type) return true;
  }
  return false;
}

core::Bytes Pattern(std::size_t n, uint8_t seed) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// Sends `total` bytes from `from` to `to` in messages of `each` and checks every one.
void ExpectCarried(rtc::Conn& from, rtc::Conn& to, std::size_t total, std::size_t each) {
  const std::size_t count = total / each;
  std::thread writer([&] {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto err = from.Write(Pattern(each, static_cast<uint8_t>(i)))) {
        ADD_FAILURE() << "message " << i << ": " << err.text();
        return;
      }
    }
  });
  core::Bytes buf(2 * kMiB);
  for (std::size_t i = 0; i < count; ++i) {
    auto n = to.Read(buf);
    if (!n) {
      ADD_FAILURE() << "message " << i << ": " << n.error().text();
      break;
    }
    ASSERT_EQ(*n, each) << "message " << i;
    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(each),
                           Pattern(each, static_cast<uint8_t>(i)).begin()))
        << "message " << i;
  }
  writer.join();
}

class RelayOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = Coturn::Start(kSecret);
    ASSERT_TRUE(t.ok()) << t.error().text();
    turn_ = std::move(*t);
  }
  std::unique_ptr<Coturn> turn_;
};

TEST_F(RelayOnly, ConnectsOverTheRelayAloneAndCarriesData) {
  struct Case {
    const char* name;
    bool offerer, answerer;  // relay-only
  } cases[] = {
      {"both relay-only", true, true},
      {"offerer relay-only", true, false},
      {"answerer relay-only", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Side off = Config(*turn_, kSecret, c.offerer), ans = Config(*turn_, kSecret, c.answerer);
    Outcome out = Negotiate(off.cfg, ans.cfg, 20s);
    ASSERT_TRUE(out.offerer.ok()) << out.offerer.error().text() << "\n" << turn_->Log();
    ASSERT_TRUE(out.answerer.ok()) << out.answerer.error().text();
    struct {
      bool relayOnly;
      const std::vector<std::string>& sent;
      const std::string& user;
    } const sides[] = {{c.offerer, out.offererSent, off.user}, {c.answerer, out.answererSent, ans.user}};
    for (const auto& side : sides) {
      if (side.relayOnly) {
        ExpectOnlyRelayed(side.sent, *turn_);
      } else {
        EXPECT_TRUE(SentType(side.sent, "host"));  // the other side still offers its own
      }
    }
    ExpectCarried(**out.offerer, **out.answerer, 8 * kMiB, kMiB);
    ExpectCarried(**out.answerer, **out.offerer, 64 * 1024, 16 * 1024);
    // A relay-only side's data went through its allocation. coturn reports a session's
    // traffic every 4096 packets and the rest only when the allocation ends, so half of
    // it is asked for: a pair past the relay would leave a few STUN messages there.
    for (const auto& side : sides) {
      if (!side.relayOnly) continue;
      EXPECT_TRUE(turn_->WaitForLog(
          [&](const std::string& log) { return Coturn::RelayedBytes(log, side.user) >= 4 * kMiB; }))
          << Coturn::RelayedBytes(turn_->Log(), side.user) << " bytes relayed for " << side.user;
    }
  }
}

TEST_F(RelayOnly, RefusedCredentialGivesNoConnectionInsteadOfHostPairs) {
  struct Case {
    const char* name;
    bool offerer, answerer;      // relay-only
    bool offererOK, answererOK;  // the credential is made under coturn's secret
    bool connects;
  } cases[] = {
      {"both relay-only, both refused", true, true, false, false, false},
      {"relay-only offerer refused, open answerer", true, false, false, true, false},
      {"relay-only answerer refused, open offerer", false, true, true, false, false},
      // Without relay-only the same refusal falls back to host pairs: what the cases above
      // would show if relay-only were ignored.
      {"no relay-only, both refused", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secret = [](bool ok) { return ok ? kSecret : std::string_view("not-the-secret"); };
    Outcome out = Negotiate(Config(*turn_, secret(c.offererOK), c.offerer).cfg,
                            Config(*turn_, secret(c.answererOK), c.answerer).cfg, 3s);
    EXPECT_EQ(out.offerer.ok(), c.connects) << (out.offerer.ok() ? "" : out.offerer.error().text());
    EXPECT_EQ(out.answerer.ok(), c.connects) << (out.answerer.ok() ? "" : out.answerer.error().text());
    // A refused relay-only side has nothing to offer; the open side's relayed candidate
    // was refused too, when its credential was.
    if (c.offerer && !c.offererOK) {
      EXPECT_EQ(out.offererSent, std::vector<std::string>{});
    }
    if (c.answerer && !c.answererOK) {
      EXPECT_EQ(out.answererSent, std::vector<std::string>{});
    }
    if (!c.offererOK) {
      EXPECT_FALSE(SentType(out.offererSent, "relay"));
    }
    if (!c.answererOK) {
      EXPECT_FALSE(SentType(out.answererSent, "relay"));
    }
  }
}

TEST(RelayOnlyConfig, NeedsATurnServer) {
  struct Case {
    const char* name;
    std::vector<rtc::IceServer> servers;
  } cases[] = {
      {"no servers", {}},
      {"STUN only", rtc::ICE("127.0.0.1:3478", {}, "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::Config cfg = rtc::config(c.servers);
    cfg.localAddresses = {"127.0.0.1"};
    cfg.relayOnly = true;
    auto s = rtc::Session::NewOfferer(cfg, [](const rtc::Signal&) { return core::Error{}; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "ice: relay-only needs a TURN server");
  }
}

}  // namespace
}  // namespace qmh::e2e
