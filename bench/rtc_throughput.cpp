// Throughput of a data channel between two of our own peer connections over loopback,
// one direction, 256 KiB messages: first the bare Conn, then the secure channel on it.
// Prints MB/s for each; the secure channel should stay within 15 % of the bare one.
//   bench_rtc [MiB]   (default 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rtc/loopback.h"
#include "securechan/chan.h"
#include "securechan/noise.h"

namespace {

using Clock = std::chrono::steady_clock;
// 256 KiB per message. With the default 256 MiB, count is 256 * 1024 * 1024 / 262144, which is
// 1,024 messages.
constexpr std::size_t kMessage = 256 * 1024;

// The rate is in decimal megabytes per second: 268,435,456 bytes in 2 s gives 134.2 MB/s.
double Mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

int Fail(const qmh::core::Error& e) {
  std::fprintf(stderr, "bench_rtc: %s\n", e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmh;
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // Integer division means an argument of 0 gives no messages at all.
  const std::size_t count = mib * 1024 * 1024 / kMessage;
  const core::Bytes msg(kMessage, 0x5a);

  {
    auto p = rtc::ConnectLoopback();
    if (!p) return Fail(p.error());
    // Timing starts before the writer thread and ends when the reader has taken all count
    // messages, before the join.
    const auto start = Clock::now();
    std::thread writer([&] {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto e = p->offerer->Write(msg)) {
          Fail(e);
          return;
        }
      }
    });
    core::Bytes buf(rtc::kMaxIncomingMessage);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto n = p->answerer->Read(buf); !n) return Fail(n.error());
    }
    const auto took = Clock::now() - start;
    writer.join();
    std::printf("conn: %zu x %zu bytes: %.1f MB/s\n", count, kMessage, Mbps(count * kMessage, took));
  }

  {
    auto p = rtc::ConnectLoopback();
    if (!p) return Fail(p.error());
    auto server = securechan::KeyPair::Generate();
    auto phone = securechan::KeyPair::Generate();
    if (!server || !phone) return 1;
    // Both ends become shared pointers to the stream interface, which is the form handed to Accept
    // and Connect.
    std::shared_ptr<core::MessageStream> a = std::move(p->answerer), o = std::move(p->offerer);
    core::Result<securechan::Accepted> acc = core::Error::New("no handshake");
    // Accept runs on its own thread while Connect runs here, so both sides of the handshake
    // proceed at once. acc starts as an error only because it needs a value before the thread
    // assigns it.
    std::thread responder([&] { acc = securechan::Accept(a, {server->priv(), server->pub()}, {}); });
    auto init = securechan::Connect(o, {phone->priv(), phone->pub()}, server->pub(), {});
    responder.join();
    if (!init) return Fail(init.error());
    if (!acc) return Fail(acc.error());
    // Each frame body is kTagSize bytes shorter than kMessage. The rate below still counts
    // kMessage bytes per message, so both lines use the same formula.
    const core::Bytes plain(kMessage - securechan::kTagSize, 0x5a);  // a 256 KiB frame body
    const auto start = Clock::now();
    std::thread writer([&] {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto e = (*init)->Send(plain)) {
          Fail(e);
          return;
        }
      }
    });
    for (std::size_t i = 0; i < count; ++i) {
      // Messages are only received, not checked; the loop measures transfer alone.
      if (auto m = acc->chan->Recv(); !m) return Fail(m.error());
    }
    const auto took = Clock::now() - start;
    writer.join();
    std::printf("chan: %zu x %zu bytes: %.1f MB/s\n", count, kMessage, Mbps(count * kMessage, took));
  }
  return 0;
}
