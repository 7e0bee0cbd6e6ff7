// The cloud service stopped under a connected agent and a phone's open session, then
// started again on the same address with its state file: files keep flowing peer to
// peer meanwhile, and the agent is back online soon after the service is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace qmh::outages {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

class ServiceOutageTest : public OutageTest {
 protected:
  std::vector<std::string> CloudArgs() const { return {"-test-api", "-state", dir_.file("cloud-state.json")}; }
};

TEST_F(ServiceOutageTest, AnOpenSessionOutlivesTheServiceAndTheAgentIsBackWithinTwoSeconds) {
  std::ofstream(dir_.file("settings")) << "IceAddresses=127.0.0.1\n";
  ASSERT_NO_FATAL_FAILURE(StartAgent(CloudArgs()));
  const std::string email = "anna.przerwa@example.com";
  ASSERT_NO_FATAL_FAILURE(SetUpComputer(email));
  ASSERT_NO_FATAL_FAILURE(PairPhone(email, "Pixel Anny", "phone.json", "127.0.0.1"));
  WriteRandom(share_ + "/film.bin", 16u << 20, 5);
  ASSERT_TRUE(AwaitAgentLog("serwer: połączono", 1));

  // The shell reads its commands from a pipe the test writes as it goes.
  const std::string fifo = dir_.file("shell.in");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::Fd commands(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(commands.get(), 0);
  auto shell = Start(std::nullopt, "tools/qmh-phone/qmh-phone", PhoneArgs("phone.json", "127.0.0.1", {"shell"}), "",
                     {{"QMH_TEST_INPUT", fifo}});
  auto say = [&](const std::string& line) {
    ASSERT_EQ(::write(commands.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto shellPrinted = [&](const std::string& needle, int n) {
    return WaitInDir(dir_.path(), [&] { return Count(shell->Stdout(), needle) >= n; }, 40s);
  };
  say("ls Dom\n");
  ASSERT_TRUE(shellPrinted("zakupy.txt", 1)) << shell->Stdout() << shell->Stderr();

  const int port = svc_->port();
  ASSERT_EQ(svc_->Stop(), 0);
  const auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(AwaitAgentLog("serwer: rozłączono", 1));

  // While the service is away, the open session still downloads and lists.
  const std::string local = dir_.file("film.bin");
  say("get Dom film.bin " + local + " --json\n");
  ASSERT_TRUE(shellPrinted("\"resumed_from\"", 1)) << shell->Stdout() << shell->Stderr();
  EXPECT_EQ(Sha256(local), Sha256(share_ + "/film.bin"));
  say("ls Dom\n");
  ASSERT_TRUE(shellPrinted("zakupy.txt", 2)) << shell->Stdout() << shell->Stderr();

  // The outage lasts long enough for a plain doubling back-off (1, 2, 4, 8 s) to be
  // seconds late; this is the scenario's length, not a wait for an event.
  std::this_thread::sleep_until(down + 8s);
  auto again = e2e::CloudService::StartOnPort(port, CloudArgs());
  ASSERT_TRUE(again.ok()) << again.error().text();
  const auto back = std::chrono::steady_clock::now();
  svc_ = std::move(again).value();
  ASSERT_TRUE(AwaitAgentLog("serwer: połączono", 2, 15s)) << AgentLog();
  const Seconds took = std::chrono::steady_clock::now() - back;
  EXPECT_LT(took.count(), 2.0) << "online " << took.count() << " s after the service came back";
  std::printf("outage %.1f s; agent online %.3f s after the service listened again\n",
              Seconds(back - down).count(), took.count());

  // The session that lived through it is still good, and new ones are made again.
  say("ls Dom\n");
  ASSERT_TRUE(shellPrinted("zakupy.txt", 3)) << shell->Stdout() << shell->Stderr();
  commands.reset();
  EXPECT_EQ(shell->Wait(20s), 0) << shell->Stdout() << shell->Stderr();
  auto ls = Phone("phone.json", "127.0.0.1", {"ls", "Dom"});
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  EXPECT_NE(ls.out.find("film.bin"), std::string::npos) << ls.out;
}

}  // namespace
}  // namespace qmh::outages
