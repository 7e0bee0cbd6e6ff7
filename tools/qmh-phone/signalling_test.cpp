/*
 * Tests Signalling against an in-process test server whose upgrade handler plays a fixed script
 * and then echoes whatever arrives. They check the bearer token on the upgrade request and which
 * messages Next skips with and without `all`. They also check that Send's output comes back
 * intact, that a refused upgrade surfaces as an APIError, and that Next returns when its context
 * expires.
 */
#include "signalling.h"

#include <gtest/gtest.h>

#include <future>

#include "cloud/records.h"
#include "cloud/testserver.h"

namespace qmh::phone {
namespace {

using cloud::testing::Request;
using cloud::testing::Response;
using cloud::testing::TestServer;
using cloud::testing::WSPeer;

core::Context Bg() { return core::Context::Background(); }

// A service that sends `script` on upgrade, then echoes what it gets.
Response Scripted(std::vector<std::string> script) {
  Response r;
  // The script is written before any read, so the client finds it queued. The echo loop then ends
  // on a close frame or when Read yields nothing.
  r.upgrade = [script = std::move(script)](WSPeer& p) {
    for (const auto& s : script) p.Write(WSPeer::kText, s);
    while (auto m = p.Read()) {
      if (m->opcode == WSPeer::kClose) return;
      p.Write(m->opcode, m->payload);
    }
  };
  return r;
}

// The presence with an invalid "from", the plain text and the JSON array all fail to decode and
// are skipped. Hello and pong are skipped only without `all`, so without it the last line is the
// first message Next returns.
const std::vector<std::string> kScript = {
    R"({"t":"hello","peers":[]})",
    "not json",
    R"({"t":"pong","id":"1"})",
    R"({"t":"presence","from":"not-a-uuid"})",
    R"(["t","pake"])",
    R"({"t":"presence","from":"99d23e64-dbe3-4e07-9d8b-eb14031463d3","online":true})",
};

TEST(Signalling, NextSkipsWhatIsNotAnEnvelopeAndTheServicesChatter) {
  std::promise<std::string> auth;
  TestServer srv([&](const Request& req) {
    const std::string* a = req.Header("Authorization");
    // The handler's view of the header is passed back to the test thread through a promise; a
    // missing header becomes empty text.
    auth.set_value(a != nullptr ? *a : "");
    return Scripted(kScript);
  });
  auto sig = Signalling::Connect(Bg(), cloud::PhoneClient::New(srv.Base()), "tok");
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  EXPECT_EQ(auth.get_future().get(), "Bearer tok");
  auto m = (*sig)->Next(Bg());
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->t, "presence");
  EXPECT_EQ(m->online, true);

  // What we send arrives as EncodeMsg wrote it (the server echoes it back).
  cloud::Msg ping;
  ping.t = "signal";
  ping.to = core::UUID::New();
  ASSERT_TRUE((*sig)->Send(Bg(), ping).ok());
  auto echoed = (*sig)->Next(Bg());
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->t, "signal");
  EXPECT_EQ(echoed->to, ping.to);

  (*sig)->Close();
  // After Close, Next must fail instead of blocking on the closed connection.
  EXPECT_FALSE((*sig)->Next(Bg()).ok());
  (*sig)->Close();  // again: harmless
}

TEST(Signalling, NextWithAllKeepsHelloAndPong) {
  TestServer srv([&](const Request&) { return Scripted(kScript); });
  auto sig = Signalling::Connect(Bg(), cloud::PhoneClient::New(srv.Base()), "tok");
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  std::vector<std::string> types;
  // Three reads with `all` give hello, pong and the valid presence, so the three undecodable lines
  // are skipped even then.
  for (int i = 0; i < 3; ++i) {
    auto m = (*sig)->Next(Bg(), true);
    ASSERT_TRUE(m.ok()) << m.error().text();
    types.push_back(m->t);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"hello", "pong", "presence"}));
}

TEST(Signalling, RefusedUpgradeIsTheServicesError) {
  TestServer srv([&](const Request&) {
    Response r;
    r.status = 401;
    r.body = R"({"error":"unauthorized","message":"no"})";
    return r;
  });
  auto sig = Signalling::Connect(Bg(), cloud::PhoneClient::New(srv.Base()), "tok");
  ASSERT_FALSE(sig.ok());
  const cloud::APIError* e = cloud::AsAPIError(sig.error());
  ASSERT_NE(e, nullptr) << sig.error().text();
  EXPECT_EQ(e->status, 401);
}

TEST(Signalling, NextEndsWithItsContext) {
  // An empty script means the server sends nothing first, so only the 200 ms timeout can end Next.
  TestServer srv([&](const Request&) { return Scripted({}); });
  auto sig = Signalling::Connect(Bg(), cloud::PhoneClient::New(srv.Base()), "tok");
  ASSERT_TRUE(sig.ok());
  auto [ctx, cancel] = core::Context::WithTimeout(Bg(), std::chrono::milliseconds(200));
  EXPECT_FALSE((*sig)->Next(ctx).ok());
  cancel();
}

}  // namespace
}  // namespace qmh::phone
