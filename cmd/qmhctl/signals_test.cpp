#include "signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace qmh::ctl {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

bool Blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(StopSignals, SignalsToTheProcessStopInsteadOfEndingIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      StopSignals s;
      EXPECT_FALSE(s.Stopped().done());
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      ASSERT_TRUE(s.Stopped().WaitFor(kDeadline));
      EXPECT_EQ(s.signal(), sig);
      ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // a second one is swallowed as well
    }
    EXPECT_FALSE(Blocked(sig));  // the mask is back as it was
  }
}

TEST(StopSignals, EndsWithoutASignalAndIgnoresAStrayWake) {
  StopSignals s;
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_FALSE(s.Stopped().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(s.signal(), 0);
  // The watch still works after the stray wake.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(s.Stopped().WaitFor(kDeadline));
}

}  // namespace
}  // namespace qmh::ctl
