// On a real installation the agent runs as its own account, which cannot read a user's
// 0700 home. Sharing through qmhctl gives that account access first, the way the tray
// does, so the agent then indexes the folder. Needs root (throw-away accounts).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../e2e/process.h"
#include "programs.h"

namespace qmh::setup {
namespace {

constexpr const char* kPassword = "hasło-do-konta";

// A system account made for the test and removed after it.
class Account {
 public:
  Account(const std::string& prefix, bool system) {
    std::random_device rd;
    name_ = fmt::format("{}-{:06x}", prefix, rd() & 0xffffff);
    // The name is made here of letters, digits and a dash: safe for the shell.
    const std::string cmd = fmt::format("/usr/sbin/useradd --no-create-home --shell /usr/sbin/nologin {} {}",
                                        system ? "--system" : "", name_);
    if (std::system(cmd.c_str()) != 0) {
      name_.clear();
      return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw != nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~Account() {
    if (!name_.empty()) (void)std::system(("/usr/sbin/userdel " + name_).c_str());
  }
  bool ok() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class ServiceAccount : public Programs {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
    Programs::SetUp();
    ASSERT_TRUE(service_.ok() && user_.ok()) << "useradd failed";
    // The service's own folders, as the package makes them.
    for (const char* d : {"data", "run", "config"}) {
      std::filesystem::create_directories(dir_.file(d));
      ASSERT_EQ(::chown(dir_.file(d).c_str(), service_.uid(), service_.gid()), 0);
    }
    env_["QMH_SERVICE_USER"] = service_.name();
    env_["QMH_ELEVATE"] = "/bin/false";  // an elevation would fail: the user's rights must do
    // The user's private home with a document in it.
    home_ = dir_.file("home-" + user_.name());
    std::filesystem::create_directories(home_ + "/Dokumenty");
    std::ofstream(home_ + "/Dokumenty/umowa-najmu.txt") << "Umowa najmu mieszkania\n";
    for (const auto& p : {home_, home_ + "/Dokumenty", home_ + "/Dokumenty/umowa-najmu.txt"}) {
      ASSERT_EQ(::chown(p.c_str(), user_.uid(), user_.gid()), 0);
    }
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((home_ + "/Dokumenty/umowa-najmu.txt").c_str(), 0600), 0);
  }

  void StartAgentAsService() {
    auto svc = e2e::CloudService::Start({"-test-api"});
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    svc_ = std::move(svc).value();
    test_ = std::make_unique<e2e::TestAPI>(cloud::Client::New(svc_->Base()));
    agent_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(service_.uid()),
                                 "--regid=" + std::to_string(service_.gid()), "--clear-groups",
                                 bin("cmd/qmh-agent/qmh-agent"), "-data", dir_.file("data"), "-pipe=" + sock_,
                                 "-server", svc_->Base()},
        env_, dir_.path());
    ASSERT_TRUE(WaitListening(sock_)) << agent_->Stderr();
  }

  Account service_{"qmhsvc", true};
  Account user_{"qmhusr", false};
  std::string home_;
};

TEST_F(ServiceAccount, SharingFromAPrivateHomeLetsTheServiceIndexIt) {
  ASSERT_NO_FATAL_FAILURE(StartAgentAsService());
  const uid_t u = user_.uid();
  const std::string email = "anna.konto@example.com";
  ASSERT_EQ(Ctl(u, {"register", email}, "Anna\nNowak\n" + std::string(kPassword) + "\n" + kPassword + "\n").status, 0);
  ASSERT_EQ(Ctl(u, {"verify", Code(email)}, std::string(kPassword) + "\n").status, 0);
  ASSERT_EQ(Ctl(u, {"setup", "Biurko"}, std::string(kPassword) + "\n").status, 0);

  auto shared = Ctl(u, {"share", home_ + "/Dokumenty"});
  ASSERT_EQ(shared.status, 0) << shared.out << shared.err << agent_->Stderr();
  bool found = false;
  e2e::Ran search;
  for (int i = 0; i < 200 && !found; ++i) {  // the first scan runs in the background
    search = Ctl(u, {"search", "umowa"});
    found = search.out.find("umowa-najmu.txt") != std::string::npos;
  }
  EXPECT_TRUE(found) << search.out << search.err << agent_->Stderr();

  // As the service: read a file, or make one.
  auto as = [&](std::vector<std::string> cmd) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(service_.uid()),
                                     "--regid=" + std::to_string(service_.gid()), "--clear-groups"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return e2e::RunToEnd(argv, {}, dir_.path()).status;
  };
  const std::string file = home_ + "/Dokumenty/umowa-najmu.txt";
  const std::string made = home_ + "/Dokumenty/z-telefonu.txt";
  EXPECT_EQ(as({"/bin/cat", file}), 0);
  EXPECT_NE(as({"/usr/bin/touch", made}), 0) << "writes while phones may change nothing";
  // Phones may upload: the service may write; and not any more once switched off.
  ASSERT_EQ(Ctl(u, {"permissions", "--upload", "on"}).status, 0);
  EXPECT_EQ(as({"/usr/bin/touch", made}), 0) << "cannot write with uploads on";
  ASSERT_EQ(Ctl(u, {"permissions", "--upload", "off"}).status, 0);
  EXPECT_NE(as({"/bin/sh", "-c", "echo x >> '" + file + "'"}), 0) << "still writes with uploads off";
  EXPECT_EQ(as({"/bin/cat", file}), 0);

  // Unsharing takes the access away again.
  auto none = Ctl(u, {"share", "--none"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(as({"/bin/cat", file}), 0) << "the service still reads the file";
}

}  // namespace
}  // namespace qmh::setup
