/*
 * Extends the pairing fixture so transfer tests get a shared folder, the file index, and phones
 * that reach the computer over WebRTC and a secure channel. Dial starts with the computer's keys,
 * which PCKeys verifies from the phone's links. While the connection forms, Dial relays signals
 * over the phone's service socket, then runs the channel handshake bound to the link and both
 * signing keys. ServePhone chains NewPhone, PairPhone and Dial, then checks one "folders" request.
 * Dialed::Ask then carries each request as JSON text over the channel and takes the next received
 * message as its answer.
 */
#include "fixture.h"

#include <fstream>
#include <thread>

#include "agent/fileindex.h"
#include "proto/proto.h"

namespace qmh::transfer {

using namespace std::chrono_literals;

// No request id is matched, so the next message received is taken as the reply; requests on one
// channel must not overlap.
core::Result<core::Json> Dialed::Ask(const core::Json& req) {
  const std::string text = core::DumpJson(req);
  if (auto err = chan->Send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return err;
  auto reply = chan->Recv();
  if (!reply.ok()) return reply.error();
  return core::ParseJson(std::string(reply->begin(), reply->end()));
}

bool Dialed::AwaitClosed(std::chrono::milliseconds limit) {
  // Recv ends with an error once the computer closes; a stray message would be a fault.
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    while (chan->Recv().ok()) {
    }
    ended = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // On timeout, closing the channel makes the blocked Recv fail, so the reader thread ends and
  // join cannot hang.
  if (!ended) chan->Close();
  reader.join();
  return ended;
}

// The agent's ICE candidates stay on loopback, and limits_ is read at this point, so a test must
// set it before this runs.
void TransferTest::AgentOptions(agent::Options& o) {
  pairing::PairingTest::AgentOptions(o);
  o.IceAddresses = {"127.0.0.1"};
  o.Transfer = limits_;
  std::filesystem::create_directories(o.DataDir);
  o.OpenIndex = agent::FileIndexOpener();
}

void TransferTest::SetUp() {
  pairing::PairingTest::SetUp();
  folder_ = dir_.file("shared");
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ + "/a.txt") << "alfa";
}

void TransferTest::ShareFolder() {
  auto saved = agent_->SetFolders({agent::FolderIn{folder_, false}});
  ASSERT_TRUE(saved.ok()) << saved.error().text();
}

void TransferTest::ServePhone(Served& s, const std::string& name) {
  s.phone = NewPhone(name);
  s.link = PairPhone(s.phone);
  auto d = Dial(s.phone, s.link);
  ASSERT_TRUE(d.ok()) << d.error().text();
  s.d.emplace(std::move(d).value());
  // One answered "folders" request shows the channel carries requests end to end before the test
  // goes on.
  auto folders = s.d->Ask(core::Json{{"op", "folders"}});
  ASSERT_TRUE(folders.ok()) << folders.error().text();
  ASSERT_EQ((*folders)["ok"], true) << folders->dump();
}

// Picks the phone's link whose peer is this computer and verifies the relayed DH key against its
// signature. If no link verifies, the test gets a failure and empty keys.
cloud::PublicKeys TransferTest::PCKeys(const pairing::Phone& p) {
  auto links = phoneAPI_.Links(e2e::Bg(), p.dev.token);
  EXPECT_TRUE(links.ok());
  if (!links.ok()) return {};
  for (const auto& l : *links) {
    if (l.peer.id != PCID()) continue;
    auto keys = cloud::VerifyWireKeys(l.peer.signPub, l.peer.dhPub, l.peer.dhSig);
    EXPECT_TRUE(keys.ok());
    if (keys.ok()) return *keys;
  }
  ADD_FAILURE() << "no link to the computer";
  return {};
}

core::Result<Dialed> TransferTest::Dial(pairing::Phone& p, const core::UUID& link, const core::SecretBytes* dh) {
  const cloud::PublicKeys pc = PCKeys(p);
  const std::string to = PCID().String();
  e2e::Socket* ws = p.ws.get();
  // Each signal from the offerer is wrapped as a "signal" message addressed to the computer's ID
  // and sent over the phone's socket.
  rtc::Sink sink = [ws, to](const rtc::Signal& s) {
    return ws->Send(core::Json{{"t", "signal"}, {"to", to}, {"data", s.ToJson()}});
  };
  rtc::Config cfg;
  cfg.localAddresses = {"127.0.0.1"};
  auto made = rtc::Session::NewOfferer(cfg, sink);
  if (!made.ok()) return made.error();
  Dialed d;
  d.session = std::move(made).value();

  // The phone's socket is read on a thread of its own until the channel is up; a
  // message the service hands the phone then ends that read.
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done) {
      auto m = ws->Await("signal", {}, pairing::kLimit);
      if (!m.ok()) return;
      auto sig = rtc::Signal::FromJson(e2e::Member(*m, "data"));
      if (sig.ok()) (void)d.session->Handle(*sig);
    }
  });
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), pairing::kLimit);
  auto conn = d.session->Connect(ctx);
  cancel();
  done = true;
  // The pump may be blocked in Await for up to kLimit, so a fake "wake" signal from the service
  // gives it one message. It then sees done and returns, and join proceeds at once.
  EXPECT_FALSE(test_->SendWS(p.dev.id, core::Json{{"t", "signal"}, {"data", {{"kind", "wake"}}}}));
  pump.join();
  if (!conn.ok()) return conn.error();
  d.conn = std::move(conn).value();

  securechan::Keys local;
  local.priv = dh != nullptr ? *dh : p.dev.keys.dhPriv;
  local.pub.resize(32);
  // The public half is derived from whichever private key is used, so a replacement dh key stays
  // self-consistent.
  crypto_scalarmult_base(local.pub.data(), local.priv.data());
  // Both ends must build the same prologue from the link and both signing keys, or the handshake
  // fails.
  const core::Bytes prologue = proto::TransferPrologue(link, pc.signPub, p.dev.keys.signPub);
  auto chan = securechan::Connect(d.conn, local, pc.dhPub, prologue);
  if (!chan.ok()) return chan.error();
  d.chan = std::move(chan).value();
  return d;
}

void TransferTest::ServiceSays(const core::Json& msg) {
  ASSERT_FALSE(test_->SendWS(PCID(), msg)) << core::DumpJson(msg);
}

std::size_t TransferTest::HistoryCount(const std::string& kind) {
  std::size_t n = 0;
  // Each matching record adds the bool 1, others 0.
  for (const auto& h : agent_->GetStatus().history) n += h.kind == kind;
  return n;
}

}  // namespace qmh::transfer
