/*
 * Tests for the message transports. One test sends real requests over an in-memory pipe: the
 * server thread runs Accept and Serve, and the test thread is a client using Connect and
 * ChanTransport. The other test checks that a StreamTransport reader enforces its size limit and
 * fails once the peer has closed.
 */
#include "fileproto/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/json.h"
#include "fileproto/serve.h"
#include "filesrv/testing.h"
#include "securechan/chan.h"
#include "securechan/memstream.h"

namespace qmh::fileproto {
namespace {

// Helpers convert between the JSON text the tests write and the byte vectors that the transports
// carry.
core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Each side gets its own generated key pair; Connect below is given the computer's public key to
// check against.
securechan::Keys newKeys() {
  auto kp = securechan::KeyPair::Generate();
  EXPECT_TRUE(kp.ok());
  return securechan::Keys{kp->priv(), kp->pub()};
}

// The whole road a phone's request takes: the secure channel over a message stream,
// Serve on the computer's end, a plain client on the other.
TEST(Transport, ServeOverTheSecureChannel) {
  filesrv::testing::Tree tree;
  std::string data(300000, 'q');
  tree.file("big.bin", data);
  auto server = filesrv::Server::New({filesrv::Folder{"f", tree.path(), "Dom", false}});

  auto pipe = securechan::MakeMemoryPipe(65536);
  const auto computer = newKeys();
  const auto phone = newKeys();
  // The server end runs on its own thread because Accept and Connect must both make progress over
  // the pipe at once. The thread closes its transport and then returns Serve's error.
  auto served = std::async(std::launch::async, [&]() -> core::Error {
    auto acc = securechan::Accept(pipe.first, computer, {});
    if (!acc.ok()) return acc.error();
    ChanTransport t(*acc->chan);
    auto err = Serve(t, server, nullptr);
    t.Close();
    return err;
  });
  auto chan = securechan::Connect(pipe.second, phone, computer.pub, {});
  ASSERT_TRUE(chan.ok()) << chan.error().text();
  ChanTransport client(**chan);

  ASSERT_TRUE(client.Send(bytes(R"({"op":"read","folder":"f","rel":"big.bin"})")).ok());
  auto head = client.Recv();
  ASSERT_TRUE(head.ok());
  // Reading a 300000-byte file gives a head announcing n = 262144, followed by one body message of
  // exactly that size.
  EXPECT_EQ(text(*head), R"({"ok":true,"n":262144})");
  auto body = client.Recv();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), 262144u);

  ASSERT_TRUE(client.Send(bytes(R"({"op":"stat","folder":"f","rel":"big.bin"})")).ok());
  auto stat = client.Recv();
  ASSERT_TRUE(stat.ok());
  // Stat still reports the full 300000 bytes, although the read above returned fewer.
  EXPECT_EQ((*core::ParseJson(text(*stat)))["entry"]["size"], 300000);

  client.Close();
  // Closing the client ends Serve with an error, and the server thread returns that error.
  EXPECT_FALSE(served.get().ok());
}

TEST(Transport, StreamTransportLimits) {
  auto pipe = securechan::MakeMemoryPipe(0);
  StreamTransport a(pipe.first, 8);
  StreamTransport b(pipe.second, 8);
  EXPECT_EQ(a.MaxMessageSize(), 8u);
  ASSERT_TRUE(a.Send(bytes("12345678")).ok());
  auto got = b.Recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text(*got), "12345678");
  ASSERT_TRUE(a.Send(bytes("123456789")).ok());  // the pipe itself has no limit
  EXPECT_FALSE(b.Recv().ok());                   // but the reader refuses it
  a.Close();
  EXPECT_FALSE(b.Recv().ok());
}

}  // namespace
}  // namespace qmh::fileproto
