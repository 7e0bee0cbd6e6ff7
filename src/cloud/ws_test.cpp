/*
 * Exercises the WebSocket client against an in-process TestServer whose handler either refuses the
 * handshake with a status or upgrades and runs a peer routine on the server side of the socket.
 * The tests cover several things: refused handshakes surfacing as APIError, the exact upgrade
 * request sent, echo round trips and closing, the message size limit, a close started by the
 * service, context cancellation of read, write and dial, and concurrent writers with one reader.
 * Peer routines report what they saw back to the test thread through promises, which the test
 * waits on with a ten-second bound.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <set>

#include "cloud/client.h"
#include "cloud/testserver.h"

namespace qmh::cloud {
namespace {

using testing::Request;
using testing::Response;
using testing::TestServer;
using testing::WSPeer;

core::Context Bg() { return core::Context::Background(); }

// Builds a response whose only set field is the upgrade routine; every other field keeps its
// default, so the handshake is accepted.
Response Upgrade(std::function<void(WSPeer&)> fn) {
  Response r;
  r.upgrade = std::move(fn);
  return r;
}

// Echoes data messages until the client closes, answering its close frame.
void Echo(WSPeer& p) {
  while (auto m = p.Read()) {
    if (m->opcode == WSPeer::kClose) {
      // A close payload starts with the two-byte status code, so echoing just those bytes answers
      // with the same code and drops any reason text.
      p.Write(WSPeer::kClose, m->payload.substr(0, 2));
      return;
    }
    // A failed write means the client is gone, so the loop ends instead of reading from a dead
    // socket.
    if (!p.Write(m->opcode, m->payload)) return;
  }
}

TEST(DialWS, RefusedHandshakeGivesAnAPIError) {
  struct Case {
    int status;
    const char* retryAfter;
    int64_t want;
  };
  // A numeric Retry-After becomes that many seconds, a missing header gives zero, and the
  // HTTP-date form is expected to give zero as well.
  const Case cases[] = {{503, "30", 30}, {401, nullptr, 0}, {429, "Fri, 31 Dec 1999 23:59:59 GMT", 0}};
  for (const auto& cs : cases) {
    TestServer srv([&](const Request&) {
      Response r;
      r.status = cs.status;
      if (cs.retryAfter != nullptr) r.headers = {{"Retry-After", cs.retryAfter}};
      // The body holds error and message fields, yet the checks below expect both empty: a refused
      // handshake is not expected to parse its body.
      r.body = R"({"error":"unavailable","message":"not read"})";
      return r;
    });
    auto conn = Client::New(srv.Base()).DialWS(Bg(), "dev");
    ASSERT_FALSE(conn.ok());
    const APIError* e = AsAPIError(conn.error());
    ASSERT_NE(e, nullptr) << conn.error().text();
    EXPECT_EQ(e->status, cs.status);
    EXPECT_EQ(e->code, "");
    EXPECT_EQ(e->message, "");
    EXPECT_EQ(e->retryAfter, std::chrono::seconds(cs.want));
  }
}

TEST(DialWS, HandshakeCarriesOnlyTheBearerToken) {
  TestServer srv([](const Request&) { return Upgrade(Echo); });
  // One base has no path and one has a prefix with a trailing slash; both must end in a single
  // slash before v1, as the expected targets show.
  for (const std::string& base : {srv.Base(), srv.Base() + "/api/"}) {
    auto conn = Client::New(base).DialWS(Bg(), "dev-token");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    (*conn)->Close();
  }
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/ws?v=1");
  EXPECT_EQ(reqs[1].target, "/api/v1/ws?v=1");
  for (const Request& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    ASSERT_NE(r.Header("Authorization"), nullptr);
    EXPECT_EQ(*r.Header("Authorization"), "Bearer dev-token");
    // Beyond the bearer token and the upgrade headers, none of the usual HTTP client headers may
    // be sent.
    EXPECT_EQ(r.Header("User-Agent"), nullptr);
    EXPECT_EQ(r.Header("Content-Type"), nullptr);
    EXPECT_EQ(r.Header("Sec-WebSocket-Protocol"), nullptr);
    ASSERT_NE(r.Header("Upgrade"), nullptr);
  }
}

TEST(WSConn, EchoAndClose) {
  std::promise<int> closeCode;
  TestServer srv([&](const Request&) {
    return Upgrade([&](WSPeer& p) {
      while (auto m = p.Read()) {
        if (m->opcode == WSPeer::kClose) {
          closeCode.set_value(m->CloseCode());
          p.Write(WSPeer::kClose, m->payload.substr(0, 2));
          return;
        }
        p.Write(m->opcode, m->payload);
      }
      // Set when the read loop ends without a close frame, so the test fails on the value instead
      // of timing out.
      closeCode.set_value(-1);
    });
  });
  auto conn = Client::New(srv.Base()).DialWS(Bg(), "dev");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  WSConn& ws = **conn;
  // An empty message, a short JSON one and a 20000-byte one: the last is over 125 bytes, so it
  // needs the extended frame length form.
  for (const std::string& msg : {std::string(R"({"type":"ping"})"), std::string(), std::string(20000, 'x')}) {
    ASSERT_TRUE(ws.Write(Bg(), msg).ok());
    auto got = ws.Read(Bg());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, msg);
  }
  ws.Close();
  auto code = closeCode.get_future();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // 1000 is the WebSocket normal-closure code, which Close is expected to send.
  EXPECT_EQ(code.get(), 1000);
  // Once closed, both directions report kConnClosed rather than a transport error.
  EXPECT_TRUE(ws.Read(Bg()).error().Is(kConnClosed));
  EXPECT_TRUE(ws.Write(Bg(), "x").Is(kConnClosed));
  ws.Close();  // twice is harmless
}

// 65,536 bytes is the largest message taken; a longer one closes with 1009.
TEST(WSConn, MessageOverTheLimitClosesTheConnection) {
  std::promise<int> closeCode;
  TestServer srv([&](const Request&) {
    return Upgrade([&](WSPeer& p) {
      // Exactly at kMaxWSMessage is still accepted; the next message is one byte over.
      p.Write(WSPeer::kText, std::string(kMaxWSMessage, 'a'));
      p.Write(WSPeer::kText, std::string(kMaxWSMessage + 1, 'b'));
      while (auto m = p.Read()) {
        if (m->opcode == WSPeer::kClose) {
          closeCode.set_value(m->CloseCode());
          return;
        }
      }
      // Sentinel for a peer that never saw a close frame, so the future is always set.
      closeCode.set_value(-1);
    });
  });
  auto conn = Client::New(srv.Base()).DialWS(Bg(), "dev");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto first = (*conn)->Read(Bg());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), kMaxWSMessage);
  auto second = (*conn)->Read(Bg());
  EXPECT_FALSE(second.ok());
  auto code = closeCode.get_future();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // 1009 is the WebSocket code for a message too big to process.
  EXPECT_EQ(code.get(), 1009);
  // After the oversize close, the connection stays unusable in both directions.
  EXPECT_FALSE((*conn)->Read(Bg()).ok());
  EXPECT_FALSE((*conn)->Write(Bg(), "x").ok());
}

TEST(WSConn, ServiceClosingEndsReads) {
  TestServer srv([](const Request&) {
    return Upgrade([](WSPeer& p) {
      p.Write(WSPeer::kText, "hello");
      p.Write(WSPeer::kClose, std::string("\x03\xe8", 2) + "bye");
      p.Read();  // the client's answer
    });
  });
  auto conn = Client::New(srv.Base()).DialWS(Bg(), "dev");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->Read(Bg()).value_or(""), "hello");
  auto end = (*conn)->Read(Bg());
  ASSERT_FALSE(end.ok());
  // The close status the service sent must show up in the text of the error that ends reading.
  EXPECT_NE(end.error().text().find("1000"), std::string::npos) << end.error().text();
}

TEST(WSConn, StopSignalEndsReadWriteAndDial) {
  // A service that never sends: the read waits until the signal.
  TestServer quiet([](const Request&) {
    return Upgrade([](WSPeer& p) {
      while (auto m = p.Read()) {
        if (m->opcode == WSPeer::kClose) return;
      }
    });
  });
  {
    auto conn = Client::New(quiet.Base()).DialWS(Bg(), "dev");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // The read starts at once on this thread and is pending when the deadline passes.
    auto [ctx, cancel] = core::Context::WithTimeout(Bg(), std::chrono::milliseconds(300));
    // Blocks on this thread until the 300 ms deadline ends the context.
    auto read = (*conn)->Read(ctx);
    cancel();
    EXPECT_TRUE(read.error().Is(core::kDeadlineExceeded)) << read.error().text();
    EXPECT_FALSE((*conn)->Write(Bg(), "x").ok());  // the connection went with it
  }
  // A service that never reads: writes block once the socket buffers are full.
  std::promise<void> release;
  // The peer routine holds a copy of this shared future, so the deaf peer stays blocked until
  // release is set.
  std::shared_future<void> released = release.get_future().share();
  TestServer deaf([&](const Request&) { return Upgrade([released](WSPeer&) { released.wait(); }); });
  {
    auto conn = Client::New(deaf.Base()).DialWS(Bg(), "dev");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto [ctx, cancel] = core::Context::WithCancel(Bg());
    std::promise<void> firstWritten;
    // Writes 60000-byte chunks until one fails; since the peer never reads, a write eventually
    // blocks and only the cancel can end it.
    auto writes = std::async(std::launch::async, [&, ctx = ctx] {
      const std::string chunk(60000, 'w');
      for (int n = 0;; ++n) {
        if (core::Error err = (*conn)->Write(ctx, chunk)) return err;
        // Signals after the first write succeeds, so the cancel below lands while writing is under
        // way and not before the connection is used.
        if (n == 0) firstWritten.set_value();
      }
    });
    ASSERT_EQ(firstWritten.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cancel();
    ASSERT_EQ(writes.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The loop's error must be the cancel reason, not a socket error.
    EXPECT_TRUE(writes.get().Is(core::kCanceled));
  }
  // Unblocks the deaf peer so its handler can return before the test goes on.
  release.set_value();
  // A service that takes the upgrade request and never answers it.
  Response hang;
  // The server takes the request but never answers it, leaving the client waiting in the
  // handshake.
  hang.hang = true;
  TestServer silent([&](const Request&) { return hang; });
  {
    auto [ctx, cancel] = core::Context::WithCancel(Bg());
    auto dial = std::async(std::launch::async, [&, ctx = ctx] { return Client::New(silent.Base()).DialWS(ctx, "dev"); });
    // Waiting until the request has arrived makes the cancel hit the handshake wait, not the
    // connect.
    ASSERT_TRUE(silent.WaitForRequests(1));
    cancel();
    ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto conn = dial.get();
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(core::kCanceled)) << conn.error().text();
  }
}

// One reader and several writers at once: every message arrives whole, once.
TEST(WSConn, ConcurrentWritersAndOneReader) {
  TestServer srv([](const Request&) { return Upgrade(Echo); });
  auto conn = Client::New(srv.Base()).DialWS(Bg(), "dev");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // Four writers of 50 messages each give 200 distinct messages for the reader to collect.
  constexpr int kWriters = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each message is "w:i:" followed by 1000 + 10·i padding bytes, so sizes run from 1000 to
        // 1490 and interleaved frames would break the prefix.
        EXPECT_TRUE((*conn)->Write(Bg(), fmt::format("{}:{}:{}", w, i, std::string(1000 + i * 10, 'p'))).ok());
      }
    });
  }
  std::set<std::string> seen;
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = (*conn)->Read(Bg());
    ASSERT_TRUE(m.ok()) << m.error().text();
    // Keeps the text up to the second colon; for example "2:17:ppp…" becomes "2:17".
    seen.insert(m->substr(0, m->find(':', m->find(':') + 1)));
  }
  for (auto& t : writers) t.join();
  // Reading exactly 200 messages and seeing 200 distinct keys means none was lost, split or
  // repeated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace qmh::cloud
