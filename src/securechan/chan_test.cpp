/*
 * Tests the encrypted channel end to end over in-memory pipes. Accept and Connect can run against
 * each other on two threads, or FixedPair can build both ends from fixed keys to skip the
 * handshake. ProbeStream sits between a Chan and its pipe end: it counts stream calls, records
 * read sizes, raises an Event when a chosen call begins and fails a chosen Write. This lets tests
 * block a call, close it from another thread, or inspect frames raw. Every wait is bounded by
 * kDeadline, so a stuck call becomes a failure instead of a hang: Event::Wait gives up, and Await
 * closes both pipe ends.
 */
#include "securechan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "securechan/memstream.h"

namespace qmh::securechan {
namespace {

// Bound on every wait in these tests, shared by Event::Wait and Await.
constexpr auto kDeadline = std::chrono::seconds(10);

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deterministic bytes: byte i is the low 8 bits of i * 131 + seed, so i = 2 with seed 0 gives 262
// mod 256 = 6. Different seeds keep the two directions' messages apart.
Bytes Pattern(std::size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
  return b;
}

// EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void; a failed Generate is still reported.
Keys NewKeys() {
  auto kp = KeyPair::Generate();
  EXPECT_TRUE(kp.ok()) << kp.error().text();
  return Keys{kp->priv(), kp->pub()};
}

// A flag one thread raises and another waits for, with a deadline.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    // Notifies after releasing the lock, so a woken waiter does not block again on mu_.
    cv_.notify_all();
  }
  // Returns false if kDeadline passes before Set. The predicate also covers a Set that happened
  // before Wait started.
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset once raised, so each Event is one-shot.
  bool set_ = false;
};

// Passes calls through to another stream, counting them; can announce that a call has
// begun and fail a chosen Write.
class ProbeStream final : public core::MessageStream {
 public:
  explicit ProbeStream(std::shared_ptr<core::MessageStream> inner) : inner_(std::move(inner)) {}

  core::Result<std::size_t> Read(std::span<uint8_t> buf) override {
    reads_.fetch_add(1);
    // Raised before the inner Read, so it marks that a Read was entered, not that it is already
    // blocked.
    readBegun.Set();
    auto n = inner_->Read(buf);
    if (n.ok()) {
      std::lock_guard lk(mu_);
      // Only successful reads are recorded, in the order they returned.
      readSizes_.push_back(*n);
    }
    return n;
  }
  core::Error Write(std::span<const uint8_t> msg) override {
    // fetch_add returns the count before this call, so n numbers Writes from 1; announceWrite or
    // failWrite left at 0 therefore never match.
    const int n = writes_.fetch_add(1) + 1;
    if (n == announceWrite) writeBegun.Set();
    // The failed Write never reaches the inner stream, so the peer sees nothing of that message.
    if (n == failWrite) return failure;
    return inner_->Write(msg);
  }
  core::Error Close() override { return inner_->Close(); }
  std::size_t MaxMessageSize() const override { return inner_->MaxMessageSize(); }

  int writes() const { return writes_.load(); }
  int reads() const { return reads_.load(); }
  std::vector<std::size_t> readSizes() {
    std::lock_guard lk(mu_);
    return readSizes_;
  }

  Event readBegun;
  Event writeBegun;
  int announceWrite = 0;  // the Write (counted from 1) that raises writeBegun
  int failWrite = 0;      // the Write (counted from 1) that fails with `failure`
  core::Error failure = core::Error::New("probe: write failed");

 private:
  std::shared_ptr<core::MessageStream> inner_;
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::mutex mu_;
  std::vector<std::size_t> readSizes_;
};

// Waits for `f`; past the deadline it closes `pipe` so the test fails instead of hanging.
template <class T>
T Await(std::future<T>& f, const MemoryPipe& pipe) {
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "no result before the deadline";
    // Closing both ends wakes any Read or Write blocked on the pipe with kStreamClosed, so the get
    // below returns instead of waiting forever.
    pipe.first->Close();
    pipe.second->Close();
  }
  return f.get();
}

// Both ends after a successful Handshake. It is left empty when either side failed, which callers
// check before use.
struct Established {
  std::unique_ptr<Chan> computer;
  std::unique_ptr<Chan> phone;
  // The static public key Accept reports for the initiator; tests compare it with the phone's key.
  Bytes peerStatic;
};

// Runs Accept and Connect against each other over `pipe` (computer on first).
Established Handshake(const MemoryPipe& pipe, const Keys& computer, const Keys& phone,
                      const Bytes& prologue = {}, const Bytes& payload = {}) {
  // Each side runs on its own thread because each waits for the other's message; running them in
  // turn on one thread would deadlock.
  auto accepted = std::async(std::launch::async, [&] { return Accept(pipe.first, computer, prologue); });
  auto connected = std::async(std::launch::async,
                              [&] { return Connect(pipe.second, phone, computer.pub, prologue, payload); });
  // If Accept stalls, Await closes the pipe, which also ends Connect's wait, so the second Await
  // cannot hang on it.
  auto acc = Await(accepted, pipe);
  auto con = Await(connected, pipe);
  Established out;
  EXPECT_TRUE(acc.ok()) << acc.error().text();
  EXPECT_TRUE(con.ok()) << con.error().text();
  if (!acc.ok() || !con.ok()) return out;
  out.computer = std::move(acc->chan);
  out.peerStatic = acc->peerStatic;
  out.phone = std::move(con).value();
  return out;
}

// Two channel ends with fixed keys, without a handshake.
std::pair<std::unique_ptr<Chan>, std::unique_ptr<Chan>> FixedPair(const MemoryPipe& pipe,
                                                                  std::shared_ptr<core::MessageStream> first = nullptr) {
  // Two distinct fixed keys. The end on `first` encrypts with k1 and decrypts with k2, and the end
  // on pipe.second does the reverse, so each end's sending key is the other's receiving key.
  const Bytes k1(kKeySize, 0x11);
  const Bytes k2(kKeySize, 0x22);
  auto cs = [](const Bytes& k) { return std::move(CipherState::WithKey(k)).value(); };
  // When `first` is given, for example a ProbeStream wrapping pipe.first, the first end talks
  // through it instead of the raw pipe end.
  return {std::make_unique<Chan>(first ? first : pipe.first, cs(k1), cs(k2)),
          std::make_unique<Chan>(pipe.second, cs(k2), cs(k1))};
}

TEST(Chan, HandshakeThenMessagesBothWays) {
  struct Case {
    const char* name;
    Bytes prologue;
    Bytes payload;  // message 1's payload, dropped by Accept
  };
  // The largest payload plus kMessage1Overhead brings message 1 exactly to kMaxHandshakeMessage.
  const Case cases[] = {
      {"plain", {}, {}},
      {"prologue", Text("qmh transfer v1"), {}},
      {"payload dropped", {}, Text("hello from the phone")},
      {"largest payload", Text("p"), Pattern(kMaxHandshakeMessage - kMessage1Overhead)},
  };
  const Keys computer = NewKeys();
  const Keys phone = NewKeys();
  // Keys are shared by all cases, but each case gets a fresh pipe so no leftover message from one
  // case reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryPipe pipe = MakeMemoryPipe();
    Established ch = Handshake(pipe, computer, phone, c.prologue, c.payload);
    ASSERT_TRUE(ch.computer && ch.phone);
    EXPECT_EQ(ch.peerStatic, phone.pub);

    // Sizes run from an empty message up to kMaxPlaintext, the largest a single Send accepts as
    // SendSizeLimit shows.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, kMaxPlaintext}) {
      const Bytes up = Pattern(size, 1);
      const Bytes down = Pattern(size, 2);
      ASSERT_TRUE(ch.phone->Send(up).ok());
      auto got = ch.computer->Recv();
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, up);  // the payload left nothing behind on the stream
      ASSERT_TRUE(ch.computer->Send(down).ok());
      got = ch.phone->Recv();
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, down);
    }
  }
}

// Message 1 as some initiator would send it, framed, to be fed raw to Accept.
std::vector<Bytes> Message1(const Keys& phone, const Bytes& responderPub, const Bytes& prologue) {
  // Builds message 1 with HandshakeState acting as initiator, so Accept can be fed messages made
  // for a chosen responder key or prologue without running Connect.
  HandshakeConfig cfg;
  cfg.role = Role::kInitiator;
  cfg.localStatic = std::move(KeyPair::FromPrivate(phone.priv.bytes())).value();
  cfg.remoteStatic = responderPub;
  cfg.prologue = prologue;
  auto hs = HandshakeState::Create(std::move(cfg));
  EXPECT_TRUE(hs.ok()) << hs.error().text();
  auto msg = hs->WriteMessage({});
  EXPECT_TRUE(msg.ok()) << msg.error().text();
  // The header is the body length as 4 big-endian bytes, sent as its own message: a 300-byte body
  // gives {0, 0, 1, 44}, since 300 = 256 + 44.
  const auto n = static_cast<uint32_t>(msg->size());
  return {Bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)},
          *msg};
}

TEST(Chan, AcceptFailsAndAnswersNothing) {
  const Keys computer = NewKeys();
  const Keys phone = NewKeys();
  const Keys stranger = NewKeys();
  // The computer's private key is paired with another key's public half, so Accept holds a public
  // key that does not belong to its private key.
  Keys mismatched{computer.priv, stranger.pub};
  struct Case {
    const char* name;
    std::vector<Bytes> messages;  // fed raw; the stream is closed after them
    const Keys* local;
    const core::Error* err;
  };
  // In the raw cases, header 0x00100001 announces 1,048,577 bytes, one over kMaxFrameBody, so it
  // is refused before any body; header 0x00010000 announces 65,536 bytes. Header 95 with a 95-byte
  // body reaches Accept but is too short for message 1.
  const Case cases[] = {
      {"initiator used a wrong responder key", Message1(phone, stranger.pub, {}), &computer, &kDecryptFailed},
      {"prologues differ", Message1(phone, computer.pub, Text("other")), &computer, &kDecryptFailed},
      {"frame too large", {Bytes{0x00, 0x10, 0x00, 0x01}}, &computer, &kFrameTooLarge},
      {"message 1 over the handshake limit",
       {Bytes{0x00, 0x01, 0x00, 0x00}, Bytes(kMaxHandshakeMessage + 1, 7)}, &computer, &kMessageTooLong},
      {"message 1 too short", {Bytes{0, 0, 0, 95}, Bytes(95, 7)}, &computer, &kMessageTooShort},
      {"stream ends first", {}, &computer, &core::kStreamClosed},
      {"own public key does not match", Message1(phone, computer.pub, {}), &mismatched, &kBadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = MakeMemoryPipe();
    for (const Bytes& m : c.messages) ASSERT_TRUE(theirs->Write(m).ok());
    // Closing the writing end lets Accept read what is queued and then see kStreamClosed rather
    // than wait for more.
    ASSERT_TRUE(theirs->Close().ok());
    auto acc = Accept(ours, *c.local, {});
    ASSERT_FALSE(acc.ok());
    EXPECT_TRUE(acc.error().Is(*c.err)) << acc.error().text();
  }
}

TEST(Chan, WrongResponderKeyFailsBothSides) {
  const Keys computer = NewKeys();
  const Keys phone = NewKeys();
  const Keys stranger = NewKeys();
  const MemoryPipe pipe = MakeMemoryPipe();
  // Connect runs on its own thread because after sending message 1 it waits for a reply; Accept
  // runs here and fails on that message.
  auto connected = std::async(std::launch::async, [&] { return Connect(pipe.second, phone, stranger.pub, {}); });
  auto acc = Accept(pipe.first, computer, {});
  ASSERT_FALSE(acc.ok());
  EXPECT_TRUE(acc.error().Is(kDecryptFailed)) << acc.error().text();
  // The phone hears nothing back; closing the stream ends its wait.
  ASSERT_TRUE(pipe.first->Close().ok());
  auto con = Await(connected, pipe);
  EXPECT_TRUE(con.error().Is(core::kStreamClosed)) << con.error().text();
}

TEST(Chan, SendSizeLimit) {
  struct Case {
    const char* name;
    std::size_t plaintext;
    bool ok;
  };
  const Case cases[] = {
      {"largest plaintext", kMaxPlaintext, true},
      {"one byte more", kMaxPlaintext + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryPipe pipe = MakeMemoryPipe();
    auto probe = std::make_shared<ProbeStream>(pipe.first);
    // The probe wraps the sender's end so the test can count the Writes a refused Send makes.
    auto [sender, receiver] = FixedPair(pipe, probe);
    const Bytes msg = Pattern(c.plaintext);
    const core::Error err = sender->Send(msg);
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << err.text();
      // The frame as sent: header alone, then a body of plaintext plus tag, under nonce 0.
      Bytes buf(kMaxFrameBody + 1);
      auto n = pipe.second->Read(buf);
      ASSERT_TRUE(n.ok());
      // The expected header is 0x00100000, that is 1,048,576 = kMaxFrameBody, the same size the
      // body check below asserts.
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{0x00, 0x10, 0x00, 0x00}));
      n = pipe.second->Read(buf);
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, kMaxFrameBody);
      // A fresh cipher state on the sender's key starts at nonce 0, so this decrypts only if the
      // frame used the first nonce.
      auto dec = std::move(CipherState::WithKey(Bytes(kKeySize, 0x11))).value();
      auto pt = dec.DecryptWithAd({}, std::span<const uint8_t>(buf.data(), *n));
      ASSERT_TRUE(pt.ok()) << pt.error().text();
      EXPECT_EQ(*pt, msg);
      continue;
    }
    EXPECT_TRUE(err.Is(kFrameTooLarge)) << err.text();
    // Zero Writes means not even the header reached the stream.
    EXPECT_EQ(probe->writes(), 0);
    // The refused message spent no nonce: the next one still authenticates.
    ASSERT_TRUE(sender->Send(Text("next")).ok());
    auto got = receiver->Recv();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, Text("next"));
  }
}

TEST(Chan, NoncesCountUpFromZeroEachWay) {
  const MemoryPipe pipe = MakeMemoryPipe();
  auto [a, b] = FixedPair(pipe);
  // Reads raw frames off one pipe end and decrypts them in order with a fresh cipher state. This
  // succeeds only if the sender used nonces 0, 1, 2 and so on in that order.
  auto expectFrames = [](core::MessageStream& raw, const Bytes& key, std::vector<std::string> texts) {
    auto dec = std::move(CipherState::WithKey(key)).value();
    for (const std::string& t : texts) {
      Bytes hdr(4);
      // 64 bytes hold any of these short texts plus the tag.
      Bytes body(64);
      ASSERT_TRUE(raw.Read(hdr).ok());
      auto n = raw.Read(body);
      ASSERT_TRUE(n.ok());
      body.resize(*n);
      // Taken before decrypting, to name the nonce in a failure message.
      const uint64_t nonce = dec.nonce();
      auto pt = dec.DecryptWithAd({}, body);
      ASSERT_TRUE(pt.ok()) << "nonce " << nonce;
      EXPECT_EQ(*pt, Text(t));
    }
  };
  // All sends finish before any read: a queues six messages and b two, well within the default 64
  // per direction.
  for (const char* t : {"a", "bb", "ccc"}) ASSERT_TRUE(a->Send(Text(t)).ok());
  ASSERT_TRUE(b->Send(Text("z")).ok());
  // a's frames arrive at pipe.second under key 0x11 and b's at pipe.first under 0x22, each
  // direction counting from nonce 0 on its own.
  expectFrames(*pipe.second, Bytes(kKeySize, 0x11), {"a", "bb", "ccc"});
  expectFrames(*pipe.first, Bytes(kKeySize, 0x22), {"z"});
}

TEST(Chan, LargestSendSplitOverSmallStreamMessages) {
  // 262,144 bytes is a quarter of kMaxFrameBody, so the largest frame body splits into four stream
  // messages.
  constexpr std::size_t kLimit = 262144;
  const MemoryPipe pipe = MakeMemoryPipe(kLimit);
  const Keys computer = NewKeys();
  const Keys phone = NewKeys();
  auto probe = std::make_shared<ProbeStream>(pipe.first);
  // Only the computer's side goes through the probe, so it records the computer's reads.
  const MemoryPipe probed{probe, pipe.second};
  Established ch = Handshake(probed, computer, phone);
  ASSERT_TRUE(ch.computer && ch.phone);
  // Reads made during the handshake, skipped below so only the data frame's reads remain.
  const std::size_t handshakeReads = probe->readSizes().size();

  const Bytes msg = Pattern(kMaxPlaintext, 9);
  ASSERT_TRUE(ch.phone->Send(msg).ok());
  auto got = ch.computer->Recv();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, msg);
  const std::vector<std::size_t> sizes = probe->readSizes();
  // One 4-byte header read, then four full body reads.
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + static_cast<std::ptrdiff_t>(handshakeReads), sizes.end()),
            (std::vector<std::size_t>{4, kLimit, kLimit, kLimit, kLimit}));
}

TEST(Chan, TamperedFrameFailsRecv) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> tamper;
  };
  // Each case damages a frame body made with key 0x11 at nonce 0, which is exactly what end b
  // expects next, so only the damage can make Recv fail. Even a body shorter than a tag or an
  // empty one is expected as kDecryptFailed.
  const Case cases[] = {
      {"ciphertext byte", [](Bytes& b) { b[0] ^= 0x01; }},
      {"tag byte", [](Bytes& b) { b.back() ^= 0x80; }},
      {"tag cut off", [](Bytes& b) { b.resize(b.size() - kTagSize); }},
      {"shorter than a tag", [](Bytes& b) { b.resize(kTagSize - 1); }},
      {"empty body", [](Bytes& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryPipe pipe = MakeMemoryPipe();
    auto [a, b] = FixedPair(pipe);
    auto enc = std::move(CipherState::WithKey(Bytes(kKeySize, 0x11))).value();
    auto body = enc.EncryptWithAd({}, Text("transfer chunk"));
    ASSERT_TRUE(body.ok());
    c.tamper(*body);
    // Written straight onto pipe.first, bypassing end a, so b reads the tampered frame.
    ASSERT_TRUE(WriteFrame(*pipe.first, *body).ok());
    auto got = b->Recv();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(kDecryptFailed)) << got.error().text();
  }
}

TEST(Chan, SendAfterCloseDoesNotTouchTheStream) {
  const MemoryPipe pipe = MakeMemoryPipe();
  auto probe = std::make_shared<ProbeStream>(pipe.first);
  auto [a, b] = FixedPair(pipe, probe);
  ASSERT_TRUE(a->Close().ok());
  // A closed channel refuses Send with kChannelClosed before any stream Write.
  EXPECT_TRUE(a->Send(Text("late")).Is(kChannelClosed));
  EXPECT_EQ(probe->writes(), 0);
  // Recv reaches the closed pipe end, which reports kStreamClosed; a second Close still succeeds.
  EXPECT_TRUE(a->Recv().error().Is(core::kStreamClosed));
  EXPECT_TRUE(a->Close().ok());
}

TEST(Chan, CloseEndsAWaitingRecv) {
  const MemoryPipe pipe = MakeMemoryPipe();
  auto probe = std::make_shared<ProbeStream>(pipe.first);
  auto [a, b] = FixedPair(pipe, probe);
  auto recv = std::async(std::launch::async, [&a = a] { return a->Recv(); });
  // Close is issued only after Recv has entered the stream Read, so the test covers a Recv already
  // in progress.
  ASSERT_TRUE(probe->readBegun.Wait());
  // Close runs on its own thread and is awaited, so a Close that waited on the blocked Recv would
  // show as a deadline failure instead of a hang.
  auto closed = std::async(std::launch::async, [&a = a] { return a->Close(); });
  EXPECT_TRUE(Await(closed, pipe).ok());
  auto got = Await(recv, pipe);
  EXPECT_TRUE(got.error().Is(core::kStreamClosed)) << got.error().text();
}

TEST(Chan, CloseEndsASendBlockedOnAFullStream) {
  // One message of room: the header fits, the body's Write waits for a reader that never comes.
  const MemoryPipe pipe = MakeMemoryPipe(0, 1);
  auto probe = std::make_shared<ProbeStream>(pipe.first);
  // Write 1 is the header, which fits the one-message queue. Write 2 is the body; it raises
  // writeBegun as it starts and then blocks.
  probe->announceWrite = 2;
  auto [a, b] = FixedPair(pipe, probe);
  auto sent = std::async(std::launch::async, [&a = a] { return a->Send(Text("never read")); });
  ASSERT_TRUE(probe->writeBegun.Wait());
  auto closed = std::async(std::launch::async, [&a = a] { return a->Close(); });
  EXPECT_TRUE(Await(closed, pipe).ok());
  // The blocked body Write ends with kStreamClosed and Send passes it on; afterwards the channel
  // reports kChannelClosed.
  EXPECT_TRUE(Await(sent, pipe).Is(core::kStreamClosed));
  EXPECT_TRUE(a->Send(Text("late")).Is(kChannelClosed));
}

TEST(Chan, SendFailsForGoodAfterAFrameWasCutOff) {
  const MemoryPipe pipe = MakeMemoryPipe();
  auto probe = std::make_shared<ProbeStream>(pipe.first);
  probe->failWrite = 2;  // the first frame's body
  auto [a, b] = FixedPair(pipe, probe);
  // Send returns the probe's failure itself, checked with Is.
  EXPECT_TRUE(a->Send(Text("cut off")).Is(probe->failure));
  // The peer holds half a frame and one nonce is gone: nothing later could be read.
  EXPECT_TRUE(a->Send(Text("after")).Is(probe->failure));
  // Two writes: the header and the failed body. The second Send writes nothing and returns the
  // same error.
  EXPECT_EQ(probe->writes(), 2);
}

TEST(Chan, SendAndRecvAtOnceOnBothSides) {
  constexpr int kCount = 200;
  // Four messages per direction forces senders to wait on readers, so sends and receives on the
  // same Chan overlap in time.
  const MemoryPipe pipe = MakeMemoryPipe(0, 4);
  const Keys computer = NewKeys();
  const Keys phone = NewKeys();
  Established ch = Handshake(pipe, computer, phone);
  ASSERT_TRUE(ch.computer && ch.phone);
  auto sender = [](Chan& c, uint8_t seed) {
    for (int i = 0; i < kCount; ++i) {
      // A non-empty Error converts to true, so any failed Send stops the loop with false. Sizes
      // run 0, 97, 194 and so on up to 199 * 97 = 19,303 bytes.
      if (c.Send(Pattern(static_cast<std::size_t>(i) * 97, seed))) return false;
    }
    return true;
  };
  auto receiver = [](Chan& c, uint8_t seed) {
    for (int i = 0; i < kCount; ++i) {
      auto got = c.Recv();
      if (!got.ok() || *got != Pattern(static_cast<std::size_t>(i) * 97, seed)) return false;
    }
    return true;
  };
  // Four threads, so each Chan has one thread sending and another receiving at once. Seed 1 marks
  // phone-to-computer messages and seed 2 the reverse.
  auto s1 = std::async(std::launch::async, sender, std::ref(*ch.phone), uint8_t{1});
  auto s2 = std::async(std::launch::async, sender, std::ref(*ch.computer), uint8_t{2});
  auto r1 = std::async(std::launch::async, receiver, std::ref(*ch.computer), uint8_t{1});
  auto r2 = std::async(std::launch::async, receiver, std::ref(*ch.phone), uint8_t{2});
  EXPECT_TRUE(Await(s1, pipe));
  EXPECT_TRUE(Await(s2, pipe));
  EXPECT_TRUE(Await(r1, pipe));
  EXPECT_TRUE(Await(r2, pipe));
}

}  // namespace
}  // namespace qmh::securechan
