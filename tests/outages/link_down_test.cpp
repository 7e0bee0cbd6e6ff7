// A phone in a network namespace of its own, joined to this one by a veth pair, loses
// its link in the middle of a download: the phone gives up with its "no connection"
// status in bounded time, the agent ends the session and serves another phone
// meanwhile, and once the link is back the download resumes to an identical file.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "../clouddev/cloud_service.h"
#include "fixture.h"

namespace qmh::outages {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr std::size_t kFileSize = 64u << 20;
// The local file's size at which the link goes down: well into the download.
constexpr std::size_t kCutAt = 4u << 20;
// The phone gives up on a silent computer after 30 s; the agent, which keeps sending,
// when SCTP's retransmissions run out (about 65 s).
constexpr auto kPhoneGivesUp = 45s;
constexpr auto kAgentGivesUp = 90s;

class LinkDownTest : public OutageTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and a veth pair need root";
    if (!std::filesystem::exists(kIp)) GTEST_SKIP() << "no " << kIp;
    OutageTest::SetUp();
    if (HasFatalFailure()) return;
    const int pid = ::getpid();
    const std::string tag = std::to_string(pid % 10000000);
    ns_ = "qmhout" + tag;
    hostIf_ = "qmo" + tag + "h";
    phoneIf_ = "qmo" + tag + "p";
    // A /30 of its own per test process, from a private range.
    const int net = (pid % 16384) * 4;
    const std::string prefix = "10.213." + std::to_string(net / 256) + ".";
    hostAddr_ = prefix + std::to_string(net % 256 + 1);
    phoneAddr_ = prefix + std::to_string(net % 256 + 2);

    if (!Ip({"netns", "add", ns_})) GTEST_SKIP() << "cannot make a network namespace: " << lastIpErr_;
    madeNs_ = true;
    if (!Ip({"link", "add", hostIf_, "type", "veth", "peer", "name", phoneIf_})) {
      GTEST_SKIP() << "cannot make a veth pair: " << lastIpErr_;
    }
    madeIf_ = true;
    ASSERT_TRUE(Ip({"link", "set", phoneIf_, "netns", ns_})) << lastIpErr_;
    ASSERT_TRUE(Ip({"addr", "add", hostAddr_ + "/30", "dev", hostIf_})) << lastIpErr_;
    ASSERT_TRUE(Ip({"link", "set", hostIf_, "up"})) << lastIpErr_;
    ASSERT_TRUE(Ip({"-n", ns_, "addr", "add", phoneAddr_ + "/30", "dev", phoneIf_})) << lastIpErr_;
    ASSERT_TRUE(Ip({"-n", ns_, "link", "set", phoneIf_, "up"})) << lastIpErr_;
    ASSERT_TRUE(Ip({"-n", ns_, "link", "set", "lo", "up"})) << lastIpErr_;
  }

  void TearDown() override {
    phone_.reset();  // a phone still in the namespace
    OutageTest::TearDown();
    if (cloud_) {
      cloud_->Signal(SIGTERM);
      EXPECT_EQ(cloud_->Wait(10s), 0) << cloud_->Stderr();
    }
    if (madeIf_) {
      EXPECT_TRUE(Ip({"link", "del", hostIf_})) << lastIpErr_;
    }
    if (madeNs_) {
      EXPECT_TRUE(Ip({"netns", "del", ns_})) << lastIpErr_;
    }
  }

  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    const e2e::Ran r = e2e::RunToEnd(args, {}, dir_.path());
    lastIpErr_ = r.err;
    return r.status == 0;
  }

  std::string Base() override { return base_; }
  std::string MailCode(const std::string& email) override {
    const std::regex line("mail " + std::regex_replace(email, std::regex(R"([.+])"), R"(\$&)") + R"( code (\d{6}))");
    std::string code;
    const std::string log = cloud_->Stderr();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) code = (*it)[1];
    return code;
  }

  // qmh-cloud on the veth's host side only, and the agent using that address alone for
  // phone sessions.
  void StartCloudAndAgent() {
    cloud_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{e2e::CloudBinary(), "-listen", hostAddr_ + ":0", "-public"},
        std::map<std::string, std::string>{}, dir_.path());
    const std::regex listening(R"(qmh-cloud: listening on (http://[0-9.]+:\d+))");
    std::smatch m;
    std::string log;
    ASSERT_TRUE(WaitInDir(dir_.path(), [&] {
      log = cloud_->Stderr();
      return std::regex_search(log, m, listening);
    }, 10s)) << cloud_->Stderr();
    base_ = m[1];
    std::ofstream(dir_.file("settings")) << "IceAddresses=" << hostAddr_ << "\n";
    agent_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{setup::bin("cmd/qmh-agent/qmh-agent"), "-data", dir_.file("data"), "-pipe=" + sock_,
                                 "-server", base_},
        env_, dir_.path());
    ASSERT_TRUE(setup::WaitListening(sock_)) << agent_->Stderr();
  }

  // qmh-phone inside the namespace, ICE bound to the veth's phone side.
  std::unique_ptr<e2e::Process> PhoneInNs(std::vector<std::string> args) {
    std::vector<std::string> argv = {kIp, "netns", "exec", ns_, setup::bin("tools/qmh-phone/qmh-phone")};
    for (auto& a : PhoneArgs("phone.json", phoneAddr_, std::move(args))) argv.push_back(std::move(a));
    return std::make_unique<e2e::Process>(argv, env_, dir_.path());
  }

  std::string ns_, hostIf_, phoneIf_, hostAddr_, phoneAddr_, base_, lastIpErr_;
  bool madeNs_ = false, madeIf_ = false;
  std::unique_ptr<e2e::Process> cloud_;
  std::unique_ptr<e2e::Process> phone_;
};

TEST_F(LinkDownTest, ADownloadCutByALinkDownEndsCleanlyAndResumesWhenTheLinkIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartCloudAndAgent());
  const std::string email = "anna.kabel@example.com";
  ASSERT_NO_FATAL_FAILURE(SetUpComputer(email));
  ASSERT_NO_FATAL_FAILURE(PairPhone(email, "Telefon w podróży", "phone.json", hostAddr_));
  ASSERT_NO_FATAL_FAILURE(PairPhone(email, "Telefon w domu", "phone2.json", hostAddr_));
  WriteRandom(share_ + "/film.bin", kFileSize, 11);
  const std::string want = Sha256(share_ + "/film.bin");
  const std::string ended = "rozłączony";

  // One whole session first, so what the agent holds afterwards is its resting state.
  auto warm = Phone("phone2.json", hostAddr_, {"ls", "Dom"});
  ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
  ASSERT_TRUE(AwaitAgentLog(ended, 1)) << AgentLog();
  const int fdsBefore = OpenFds(agent_->pid());
  const int threadsBefore = Threads(agent_->pid());

  const std::string local = dir_.file("film.bin");
  phone_ = PhoneInNs({"get", "Dom", "film.bin", local, "--json"});
  auto localSize = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(local, ec);
    return ec ? std::size_t{0} : static_cast<std::size_t>(n);
  };
  ASSERT_TRUE(WaitInDir(dir_.path(), [&] { return localSize() >= kCutAt; }, 40s))
      << phone_->Stdout() << phone_->Stderr();
  ASSERT_TRUE(Ip({"-n", ns_, "link", "set", phoneIf_, "down"})) << lastIpErr_;
  const auto cut = std::chrono::steady_clock::now();

  // Another phone is served while the first one's session is dying.
  auto other = Phone("phone2.json", hostAddr_, {"ls", "Dom"});
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_NE(other.out.find("film.bin"), std::string::npos) << other.out;

  // Both ends must notice the dead path by themselves; each is timed as it happens.
  std::optional<int> status;
  std::optional<Seconds> phoneGaveUp, agentEnded;
  (void)WaitInDir(dir_.path(), [&] {
    const Seconds now = std::chrono::steady_clock::now() - cut;
    if (!status && (status = phone_->Wait(0ms))) phoneGaveUp = now;
    if (!agentEnded && Count(AgentLog(), ended) >= 3) agentEnded = now;
    return status && agentEnded;
  }, kAgentGivesUp);
  EXPECT_TRUE(agentEnded.has_value()) << "the agent still holds the session " << Seconds(kAgentGivesUp).count()
                                      << " s after the link went down\n" << AgentLog();
  EXPECT_TRUE(status.has_value()) << "the phone still waits " << Seconds(kAgentGivesUp).count()
                                  << " s after the link went down";
  if (phoneGaveUp) {
    EXPECT_LE(*phoneGaveUp, Seconds(kPhoneGivesUp)) << "the phone noticed the dead link too late";
  }
  if (status) {
    EXPECT_EQ(*status, kNoConnection) << phone_->Stdout() << phone_->Stderr();
  }
  phone_.reset();
  const std::size_t partial = localSize();
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, kFileSize);

  ASSERT_TRUE(Ip({"-n", ns_, "link", "set", phoneIf_, "up"})) << lastIpErr_;
  phone_ = PhoneInNs({"get", "Dom", "film.bin", local, "--json"});
  ASSERT_EQ(phone_->Wait(60s), 0) << phone_->Stdout() << phone_->Stderr();
  auto got = core::ParseJson(phone_->Stdout());
  ASSERT_TRUE(got.ok()) << phone_->Stdout();
  const int64_t resumedFrom = got->value("resumed_from", int64_t{-1});
  EXPECT_EQ(resumedFrom, static_cast<int64_t>(partial)) << "the second get resumes the partial file";
  EXPECT_EQ(Sha256(local), want);

  // Nothing of the broken session stays behind in the agent.
  ASSERT_TRUE(AwaitAgentLog(ended, agentEnded ? 4 : 3)) << AgentLog();
  const int fdsAfter = OpenFds(agent_->pid());
  const int threadsAfter = Threads(agent_->pid());
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors before " << fdsBefore << ", after " << fdsAfter;
  EXPECT_LE(threadsAfter, threadsBefore) << "threads before " << threadsBefore << ", after " << threadsAfter;
  std::printf(
      "link down at %zu of %zu bytes: phone gave up after %.2f s (status %d), agent ended the session after %.2f s; "
      "resumed from %lld bytes, SHA-256 %s; agent fds %d -> %d, threads %d -> %d\n",
      partial, kFileSize, phoneGaveUp.value_or(Seconds(-1)).count(), status.value_or(-1),
      agentEnded.value_or(Seconds(-1)).count(), static_cast<long long>(resumedFrom),
      Sha256(local) == want ? "equal" : "DIFFERENT", fdsBefore, fdsAfter, threadsBefore, threadsAfter);
}

}  // namespace
}  // namespace qmh::outages
