#include "fileproto/idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "securechan/memstream.h"

namespace qmh::fileproto {
namespace {

using namespace std::chrono_literals;

struct Ends {
  securechan::MemoryPipe pipe = securechan::MakeMemoryPipe(0, 4);
  fileproto::StreamTransport computer{pipe.first, 1 << 20};
  fileproto::StreamTransport phone{pipe.second, 1 << 20};
};

core::Error SendText(fileproto::Transport& t, std::string_view s) {
  return t.Send(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(IdleTransport, ClosesWhenOnlyTheComputerSends) {
  Ends e;
  const auto start = std::chrono::steady_clock::now();
  IdleTransport idle(e.computer, 300ms);
  // The phone drains what the computer sends but never says anything itself.
  std::thread phone([&] {
    while (e.phone.Recv().ok()) {
    }
  });
  while (!SendText(idle, "dane")) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 10s) << "sending kept the channel open";
  }
  EXPECT_TRUE(idle.expired());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  phone.join();
}

class EitherMode : public ::testing::TestWithParam<Silence> {};
INSTANTIATE_TEST_SUITE_P(IdleTransport, EitherMode, ::testing::Values(Silence::kAny, Silence::kAwaited));

TEST_P(EitherMode, EveryMessageRestartsTheLimit) {
  Ends e;
  IdleTransport idle(e.computer, 400ms, GetParam());
  // Six messages 150 ms apart outlast the limit twice over.
  std::thread phone([&] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(150ms);
      if (SendText(e.phone, "żądanie")) return;
    }
  });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(idle.Recv().ok()) << "closed after message " << i;
  phone.join();
  EXPECT_FALSE(idle.expired());
  auto last = idle.Recv();  // now the phone is silent
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().Is(kSilent)) << last.error().text();
  EXPECT_TRUE(idle.expired());
}

// The phone's side: it may stay quiet between requests for as long as it likes, but a
// computer that does not answer within the limit ends the connection.
TEST(IdleTransport, AwaitedSilenceCountsOnlyWhileWaiting) {
  Ends e;
  IdleTransport idle(e.phone, 200ms, Silence::kAwaited);
  std::this_thread::sleep_for(600ms);  // three limits without waiting for anything
  EXPECT_FALSE(idle.expired());
  ASSERT_FALSE(SendText(e.computer, "odpowiedź"));
  ASSERT_TRUE(idle.Recv().ok()) << "closed while nothing was awaited";

  const auto start = std::chrono::steady_clock::now();
  auto r = idle.Recv();  // the computer says nothing more
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kSilent)) << r.error().text();
  EXPECT_TRUE(idle.expired());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(IdleTransport, AnEndOfTheStreamIsNotSilence) {
  Ends e;
  IdleTransport idle(e.phone, 10s, Silence::kAwaited);
  ASSERT_FALSE(e.computer.Close());
  auto r = idle.Recv();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(kSilent)) << r.error().text();
  EXPECT_FALSE(idle.expired());
}

}  // namespace
}  // namespace qmh::fileproto
