#include "rtc/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/queue.h"

namespace qmh::rtc {
namespace {

using namespace std::chrono_literals;

Config Loopback() {
  Config c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

// Carries one side's signals to the other on a thread of its own, as the cloud service
// would: a session's sink runs on its connection's thread and must not wait for the peer.
class Relay {
 public:
  Relay() : thread_([this] { run(); }) {}
  ~Relay() { Stop(); }
  void Stop() {
    q_.Close();
    if (thread_.joinable()) thread_.join();
  }
  Sink sink() {
    return [this](const Signal& s) {
      q_.TryPush(s);
      return core::Error{};
    };
  }
  void Attach(Session* target) {
    std::lock_guard lk(mu_);
    target_ = target;
    cv_.notify_all();
  }
  // Signals seen so far, in order of kind.
  std::vector<std::string> kinds() {
    std::lock_guard lk(mu_);
    return kinds_;
  }
  std::function<bool(const Signal&)> filter;  // false: the signal is dropped

 private:
  void run() {
    while (auto s = q_.Pop()) {
      Session* target = nullptr;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return target_ != nullptr; });
        target = target_;
        kinds_.push_back(s->kind);
      }
      if (filter && !filter(*s)) continue;
      (void)target->Handle(*s);
    }
  }
  core::BoundedQueue<Signal> q_{1024};
  std::mutex mu_;
  std::condition_variable cv_;
  Session* target_ = nullptr;
  std::vector<std::string> kinds_;
  std::thread thread_;
};

// A context that ends after `d`, released with the test.
struct Within {
  explicit Within(std::chrono::seconds d) {
    auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), d);
    ctx = c;
    stop = cancel;
  }
  ~Within() { stop(); }
  operator const core::Context&() const { return ctx; }  // NOLINT(implicit)
  core::Context ctx = core::Context::Background();
  std::function<void()> stop;
};

struct Pair {
  Relay toAnswerer, toOfferer;
  std::unique_ptr<Session> answerer, offerer;
  std::unique_ptr<Conn> a, o;
};

// Connects an offerer and an answerer over loopback.
void Connect(Pair& p, Config offererCfg = Loopback(), Config answererCfg = Loopback(),
             std::vector<std::string> labels = {"qmh"}) {
  auto ans = Session::NewAnswerer(answererCfg, p.toOfferer.sink());
  ASSERT_TRUE(ans.ok()) << ans.error().text();
  p.answerer = std::move(*ans);
  p.toAnswerer.Attach(p.answerer.get());
  auto off = Session::NewOfferer(offererCfg, p.toAnswerer.sink(), labels);
  ASSERT_TRUE(off.ok()) << off.error().text();
  p.offerer = std::move(*off);
  p.toOfferer.Attach(p.offerer.get());

  std::thread t([&] {
    auto c = p.answerer->Connect(Within(20s));
    ASSERT_TRUE(c.ok()) << c.error().text();
    p.a = std::move(*c);
  });
  auto c = p.offerer->Connect(Within(20s));
  t.join();
  ASSERT_TRUE(c.ok()) << c.error().text();
  p.o = std::move(*c);
}

core::Bytes Pattern(std::size_t n, uint8_t seed) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

core::Result<core::Bytes> ReadOne(core::MessageStream& s) {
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

  const std::size_t sizes[] = {1, 65536, 262160, 1048592, 0};
  for (auto [from, to] : {std::pair{p.o.get(), p.a.get()}, std::pair{p.a.get(), p.o.get()}}) {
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
    ASSERT_TRUE(*got == Pattern(262144, static_cast<uint8_t>(i))) << "message " << i;
  }
  writer.join();
}

TEST(Session, OnlyTheFirstChannelIsUsed) {
  Pair p;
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
  std::thread reader([&] {
    auto got = ReadOne(*p.a);
    EXPECT_FALSE(got.ok());
  });
  EXPECT_FALSE(p.o->Close());
  reader.join();
  EXPECT_TRUE(p.o->Write(Pattern(10, 0)));
}

TEST(Session, CandidatesBeforeTheOfferAreHeldAndApplied) {
  // The offer is held back until the candidates went through.
  Pair p;
  auto ans = Session::NewAnswerer(Loopback(), p.toOfferer.sink());
  ASSERT_TRUE(ans.ok());
  p.answerer = std::move(*ans);

  std::vector<Signal> signals;
  std::mutex mu;
  std::condition_variable cv;
  auto off = Session::NewOfferer(Loopback(), [&](const Signal& s) {
    std::lock_guard lk(mu);
    signals.push_back(s);
    cv.notify_all();
    return core::Error{};
  });
  ASSERT_TRUE(off.ok());
  p.offerer = std::move(*off);
  p.toOfferer.Attach(p.offerer.get());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return signals.size() >= 2; }));
  }
  std::vector<Signal> got;
  {
    std::lock_guard lk(mu);
    got = signals;
  }
  ASSERT_EQ(got[0].kind, "offer");
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].kind, "candidate");
    EXPECT_FALSE(p.answerer->Handle(got[i]));  // before the offer: held
  }
  EXPECT_FALSE(p.answerer->Handle(got[0]));

  std::thread t([&] {
    auto c = p.answerer->Connect(Within(20s));
    ASSERT_TRUE(c.ok()) << c.error().text();
    p.a = std::move(*c);
  });
  auto c = p.offerer->Connect(Within(20s));
  t.join();
  ASSERT_TRUE(c.ok()) << c.error().text();
}

TEST(Session, SignalsThatDoNotFitTheSideAreIgnored) {
  Relay sink;
  auto ans = Session::NewAnswerer(Loopback(), sink.sink());
  ASSERT_TRUE(ans.ok());
  struct Case {
    const char* kind;
    const char* sdp;
  } cases[] = {{"answer", "v=0"}, {"bye", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_FALSE((*ans)->Handle(c.kind, c.sdp, "")) << c.kind;
  EXPECT_TRUE((*ans)->Handle("offer", "v=0\r\n", ""));  // a broken offer is an error
}

TEST(Session, ConnectEndsWithTheStopSignal) {
  Relay sink;
  auto ans = Session::NewAnswerer(Loopback(), sink.sink());
  ASSERT_TRUE(ans.ok());
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  auto c = (*ans)->Connect(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(core::kDeadlineExceeded)) << c.error().text();
  cancel();
}

TEST(Session, PeerThatGoesAwayFailsConnect) {
  // The answerer applies the offer, then the offerer closes before anything opens.
  Pair p;
  p.toOfferer.filter = [](const Signal&) { return false; };  // the answer never arrives
  auto ans = Session::NewAnswerer(Loopback(), p.toOfferer.sink());
  ASSERT_TRUE(ans.ok());
  p.answerer = std::move(*ans);
  p.toAnswerer.Attach(p.answerer.get());
  auto off = Session::NewOfferer(Loopback(), p.toAnswerer.sink());
  ASSERT_TRUE(off.ok());
  p.offerer = std::move(*off);
  p.toOfferer.Attach(p.offerer.get());
  p.offerer->Close();
  auto c = p.offerer->Connect(Within(20s));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "połączenie nie powiodło się");
}

TEST(Session, SmallerPeerLimitRefusesLargerWrites) {
  Pair p;
  Config small = Loopback();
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
    EXPECT_EQ(c.s.ToJson().dump(), c.json);
    auto back = Signal::FromJson(core::Json::parse(c.json));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->kind, c.s.kind);
    EXPECT_EQ(back->sdp, c.s.sdp);
    EXPECT_EQ(back->candidate, c.s.candidate);
  }
  EXPECT_FALSE(Signal::FromJson(core::Json::parse(R"({"kind":5})")).ok());
}

}  // namespace
}  // namespace qmh::rtc
