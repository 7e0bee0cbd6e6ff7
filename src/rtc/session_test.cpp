/*
 * Tests sessions over loopback. ConnectLoopback yields a connected pair of Conns for the message
 * tests, while NegotiateByHand and Offer call Handle directly to control the order of signals.
 * Message tests write patterned bytes on a separate thread while the main thread reads, so a Write
 * blocked on backpressure cannot stall the test. Every Connect is bounded by a context from Within
 * or WithTimeout.
 */
#include "rtc/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "rtc/loopback.h"

namespace qmh::rtc {
namespace {

using namespace std::chrono_literals;

// Only the loopback address is given as local, so candidates stay on this host.
Config Loopback() {
  Config c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

// A context that ends after `d`, released with the test.
struct Within {
  explicit Within(std::chrono::seconds d) {
    // The destructor calls the cancel function, which releases the timer even when the deadline
    // was never reached.
    auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), d);
    ctx = c;
    stop = cancel;
  }
  ~Within() { stop(); }
  // The implicit conversion lets a temporary Within(20s) go straight into Connect; the temporary
  // lives to the end of the full expression, which covers the call.
  operator const core::Context&() const { return ctx; }  // NOLINT(implicit)
  core::Context ctx = core::Context::Background();
  std::function<void()> stop;
};

Sink Discard() {
  return [](const Signal&) { return core::Error{}; };
}

struct Pair {
  std::unique_ptr<Conn> a, o;  // answerer's and offerer's ends
};

void Connect(Pair& p, Config offererCfg = Loopback(), Config answererCfg = Loopback(),
             std::vector<std::string> labels = {"qmh"}) {
  auto lp = ConnectLoopback(offererCfg, answererCfg, labels);
  ASSERT_TRUE(lp.ok()) << lp.error().text();
  p.o = std::move(lp->offerer);
  p.a = std::move(lp->answerer);
}

core::Bytes Pattern(std::size_t n, uint8_t seed) {
  core::Bytes b(n);
  // The byte is i*31+seed truncated to 8 bits: with seed 7, byte 1 is 38 and byte 9 is 286-256=30.
  // Seeding by message index makes a reordered or swapped message show up.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

core::Result<core::Bytes> ReadOne(core::MessageStream& s) {
  // 2 MiB is above the largest message sent (1048592 bytes), so each Read returns one whole
  // message.
  core::Bytes buf(2 * 1024 * 1024);
  auto n = s.Read(buf);
  if (!n) return n.error();
  buf.resize(*n);
  return buf;
}

TEST(Session, MessagesOfEverySizeArriveIntactBothWays) {
  Pair p;
  Connect(p);
  ASSERT_TRUE(p.a && p.o);
  EXPECT_EQ(p.a->MaxMessageSize(), kMaxIncomingMessage);
  EXPECT_EQ(p.o->MaxMessageSize(), kMaxIncomingMessage);

  // 1 byte, 64 KiB, 256 KiB plus 16, 1 MiB plus 16, and finally an empty message.
  const std::size_t sizes[] = {1, 65536, 262160, 1048592, 0};
  for (auto [from, to] : {std::pair{p.o.get(), p.a.get()}, std::pair{p.a.get(), p.o.get()}}) {
    // The binding is copied into the capture by name, and each direction gets its own writer
    // thread.
    std::thread writer([&, from = from] {
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_FALSE(from->Write(Pattern(sizes[i], static_cast<uint8_t>(i)))) << sizes[i];
      }
    });
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto got = ReadOne(*to);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), sizes[i]);
      EXPECT_TRUE(*got == Pattern(sizes[i], static_cast<uint8_t>(i))) << "message " << i;
    }
    writer.join();
  }
}

TEST(Session, ManyMessagesKeepTheirOrderUnderBackpressure) {
  Pair p;
  Connect(p);
  ASSERT_TRUE(p.a && p.o);
  constexpr int kCount = 200;  // 50 MiB: far beyond every buffer on the way
  // Writes run on their own thread so that, once buffers fill, Write waits on the reader below
  // instead of deadlocking; the first failure ends the writer.
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (auto err = p.o->Write(Pattern(262144, static_cast<uint8_t>(i)))) {
        ADD_FAILURE() << err.text();
        return;
      }
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto got = ReadOne(*p.a);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // ASSERT stops at the first message out of order and reports its index.
    ASSERT_TRUE(*got == Pattern(262144, static_cast<uint8_t>(i))) << "message " << i;
  }
  writer.join();
}

TEST(Session, OnlyTheFirstChannelIsUsed) {
  Pair p;
  // Two channels are offered; only the first one to open is handed out, and the other is closed,
  // so a write on o must arrive on a.
  Connect(p, Loopback(), Loopback(), {"qmh", "second"});
  ASSERT_TRUE(p.a && p.o);
  EXPECT_FALSE(p.o->Write(Pattern(100, 7)));
  auto got = ReadOne(*p.a);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got == Pattern(100, 7));
}

TEST(Session, ClosingOneSideEndsTheOther) {
  Pair p;
  Connect(p);
  ASSERT_TRUE(p.a && p.o);
  // The reader is started before Close so that it is blocked in Read when the offerer closes; the
  // read must end in an error.
  std::thread reader([&] {
    auto got = ReadOne(*p.a);
    EXPECT_FALSE(got.ok());
  });
  EXPECT_FALSE(p.o->Close());
  reader.join();
  // After Close, Write must return an error.
  EXPECT_TRUE(p.o->Write(Pattern(10, 0)));
}

// Runs a negotiation by hand: everything the offerer sends is collected first, then the
// answerer gets the candidates before the offer (which `editOffer` may change); the
// answerer's signals go back as they come. Returns both Connect results.
struct Outcome {
  // Both start as errors, so an early return because a session could not be made reads as failure.
  core::Result<std::unique_ptr<Conn>> offerer = core::Error::New("not run");
  core::Result<std::unique_ptr<Conn>> answerer = core::Error::New("not run");
};
Outcome NegotiateByHand(const std::function<void(std::string&)>& editOffer) {
  Outcome out;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Signal> fromOfferer, fromAnswerer;
  bool done = false;
  // Each Sink records signals under mu, wakes the waiters and reports success so the sessions
  // carry on.
  auto collectInto = [&](std::vector<Signal>& into) {
    return [&](const Signal& s) {
      std::lock_guard lk(mu);
      into.push_back(s);
      cv.notify_all();
      return core::Error{};
    };
  };
  auto ans = Session::NewAnswerer(Loopback(), collectInto(fromAnswerer));
  auto off = Session::NewOfferer(Loopback(), collectInto(fromOfferer));
  if (!ans.ok() || !off.ok()) return out;
  std::vector<Signal> got;
  {
    std::unique_lock lk(mu);
    // Waits for the offer plus at least one candidate; the offer is first because the offerer
    // releases candidates only after sending it.
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return fromOfferer.size() >= 2; }));
    got = fromOfferer;
  }
  EXPECT_EQ(got[0].kind, "offer");
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, "candidate");
    EXPECT_FALSE((*ans)->Handle(got[i]));  // before the offer: held
  }
  // editOffer may alter the sdp before the answerer applies it.
  editOffer(got[0].sdp);
  EXPECT_FALSE((*ans)->Handle(got[0]));
  // Forwards the answerer's signals to the offerer in the order they were sent, until done is set
  // and all have been forwarded.
  std::thread replay([&] {
    std::size_t next = 0;
    for (;;) {
      Signal s;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return next < fromAnswerer.size() || done; });
        // With the predicate above, next equal to the size means done is set and nothing is left,
        // so the thread ends.
        if (next == fromAnswerer.size()) return;
        s = fromAnswerer[next++];
      }
      (void)(*off)->Handle(s);
    }
  });
  // Both Connects run at once, the answerer's on its own thread.
  std::thread t([&] { out.answerer = (*ans)->Connect(Within(20s)); });
  out.offerer = (*off)->Connect(Within(20s));
  t.join();
  {
    std::lock_guard lk(mu);
    // Set only after both Connects returned; replay drains what is left and exits.
    done = true;
    cv.notify_all();
  }
  replay.join();
  return out;
}

TEST(Session, CandidatesBeforeTheOfferAreHeldAndApplied) {
  auto out = NegotiateByHand([](std::string&) {});
  ASSERT_TRUE(out.offerer.ok()) << out.offerer.error().text();
  ASSERT_TRUE(out.answerer.ok()) << out.answerer.error().text();
}

TEST(Session, CertificateThatDoesNotMatchTheOfferFailsConnect) {
  auto out = NegotiateByHand([](std::string& sdp) {
    const auto at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    char& c = sdp[at + std::strlen("a=fingerprint:sha-256 ")];
    // Flips the fingerprint's first hex digit between '0' and '1', so the answerer expects a
    // certificate the offerer does not have and both sides must fail.
    c = c == '0' ? '1' : '0';
  });
  ASSERT_FALSE(out.answerer.ok());
  EXPECT_EQ(out.answerer.error().text(), "połączenie nie powiodło się");
  ASSERT_FALSE(out.offerer.ok());
  EXPECT_EQ(out.offerer.error().text(), "połączenie nie powiodło się");
}

TEST(Session, SignalsThatDoNotFitTheSideAreIgnored) {
  auto ans = Session::NewAnswerer(Loopback(), Discard());
  ASSERT_TRUE(ans.ok());
  struct Case {
    const char* kind;
    const char* sdp;
  } cases[] = {{"answer", "v=0"}, {"bye", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_FALSE((*ans)->Handle(c.kind, c.sdp, "")) << c.kind;
  // An offer with only a version line is refused by SetRemoteDescription, and that error comes
  // back.
  EXPECT_TRUE((*ans)->Handle("offer", "v=0\r\n", ""));  // a broken offer is an error
}

TEST(Session, ConnectEndsWithTheStopSignal) {
  auto ans = Session::NewAnswerer(Loopback(), Discard());
  ASSERT_TRUE(ans.ok());
  // No offer ever arrives, so only the 200 ms deadline ends Connect.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  auto c = (*ans)->Connect(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(core::kDeadlineExceeded)) << c.error().text();
  cancel();
}

TEST(Session, ClosedBeforeTheChannelOpenedFailsConnect) {
  auto off = Session::NewOfferer(Loopback(), Discard());
  ASSERT_TRUE(off.ok());
  (*off)->Close();
  // That error text is kConnectFailed, which only State::fail records, so Connect must return from
  // the failure rather than wait out the 20 s.
  auto c = (*off)->Connect(Within(20s));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "połączenie nie powiodło się");
}

// An offerer whose signals are kept, and an answerer that got the offer (its own
// signals go nowhere).
struct Offered {
  std::mutex mu;
  std::vector<Signal> sent;
  // Declared after mu and sent, the sessions are destroyed first, so the offerer's sink never
  // touches a destroyed vector.
  std::unique_ptr<Session> off, ans;
};
void Offer(Offered& o) {
  auto off = Session::NewOfferer(Loopback(), [&o](const Signal& s) {
    std::lock_guard lk(o.mu);
    o.sent.push_back(s);
    return core::Error{};
  });
  ASSERT_TRUE(off.ok());
  o.off = std::move(*off);
  auto ans = Session::NewAnswerer(Loopback(), Discard());
  ASSERT_TRUE(ans.ok());
  o.ans = std::move(*ans);
  std::lock_guard lk(o.mu);
  // NewOfferer sends the offer through the sink before returning, so sent[0] is the offer.
  ASSERT_FALSE(o.sent.empty());
  ASSERT_FALSE(o.ans->Handle(o.sent[0]));
}

TEST(Session, SignalAfterCloseIsRefusedWithoutWaiting) {
  // A candidate may still come in after Connect failed and closed the connection; the
  // caller handling it must get an error, not wait for a thread that has ended.
  Offered o;
  ASSERT_NO_FATAL_FAILURE(Offer(o));
  o.ans->Close();
  // Handled on this thread: a new one could carry the ended connection thread's id.
  std::promise<void> handled;
  // Aborts the whole process if Handle has not returned within 10 s, turning a hang into a visible
  // failure.
  std::thread watchdog([f = handled.get_future()] {
    if (f.wait_for(10s) != std::future_status::ready) {
      std::fputs("Handle waits for a closed connection\n", stderr);
      std::abort();
    }
  });
  const core::Error err = o.ans->Handle("candidate", "", "candidate:1 1 udp 2015363327 127.0.0.1 9 typ host");
  handled.set_value();
  watchdog.join();
  // The candidate must be refused with an error.
  EXPECT_TRUE(err);
}

TEST(Session, PeerThatAbortsMidHandshakeFailsConnect) {
  // The answerer gets the offer, then the offerer vanishes: the answerer's DTLS or SCTP
  // never completes, and its stop signal ends the wait; closing the offerer's Conn after
  // a connection ends the peer's channel (ClosingOneSideEndsTheOther).
  Offered o;
  ASSERT_NO_FATAL_FAILURE(Offer(o));
  // With the offerer closed right after the offer, the answerer has no peer, and only its 300 ms
  // deadline ends Connect.
  o.off->Close();
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto c = o.ans->Connect(ctx);
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(core::kDeadlineExceeded)) << c.error().text();
}

TEST(Session, SmallerPeerLimitRefusesLargerWrites) {
  Pair p;
  Config small = Loopback();
  // The answerer allows 64 KiB. The offerer's MaxMessageSize reports that smaller limit: 65537
  // bytes are refused with an error naming the limit, while exactly 65536 go through whole.
  small.maxMessageSize = 65536;
  Connect(p, Loopback(), small);
  ASSERT_TRUE(p.a && p.o);
  EXPECT_EQ(p.o->MaxMessageSize(), 65536u);
  auto err = p.o->Write(Pattern(65537, 1));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("limit"), std::string::npos) << err.text();
  EXPECT_FALSE(p.o->Write(Pattern(65536, 1)));
  auto got = ReadOne(*p.a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 65536u);
}

TEST(Signal, JsonKeysAndOmittedMembers) {
  struct Case {
    Signal s;
    const char* json;
  } cases[] = {
      {{"offer", "v=0\r\n", ""}, R"({"kind":"offer","sdp":"v=0\r\n"})"},
      {{"candidate", "", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
       R"({"kind":"candidate","cand":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})"},
  };
  for (const auto& c : cases) {
    // The dump must match exactly, including key order and omitted keys; the parsed form must then
    // give back every member.
    EXPECT_EQ(c.s.ToJson().dump(), c.json);
    auto back = Signal::FromJson(core::Json::parse(c.json));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->kind, c.s.kind);
    EXPECT_EQ(back->sdp, c.s.sdp);
    EXPECT_EQ(back->candidate, c.s.candidate);
  }
  // A kind that is not a string must fail to parse.
  EXPECT_FALSE(Signal::FromJson(core::Json::parse(R"({"kind":5})")).ok());
}

}  // namespace
}  // namespace qmh::rtc
