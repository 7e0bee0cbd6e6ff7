// qmh-tray's desktop windows as a user meets them: under Xvfb with a private session
// bus, against a real agent and qmh-cloud. The windows are read over X11; what the
// pages drew comes from the tray's own "test:" lines (QMH_TRAY_TEST), which report each
// page's text whenever its document changes.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "../setup/programs.h"
#include "tray/xview.h"
#include "ui/shell_layout.h"

namespace qmh::tray {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Quillmere Home";
// The welcome screen of a new installation: the agent's status, drawn by the page.
constexpr const char* kWelcome = "Pliki z komputera w Twoim telefonie";

bool HaveProgram(const char* path) { return ::access(path, X_OK) == 0; }

class TrayDesktop : public setup::Programs {
 protected:
  void SetUp() override {
    if (!HaveProgram("/usr/bin/Xvfb")) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    if (!HaveProgram("/usr/bin/dbus-daemon")) {
      GTEST_SKIP() << "dbus-daemon is not installed";
    }
    Programs::SetUp();
    StartAgent();
    if (HasFatalFailure()) return;

    // A free display: Xvfb picks it and writes its number.
    xvfb_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "SIGTERM", "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1040x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir_.path());
    ASSERT_TRUE(setup::WaitForText(xvfb_->StdoutPath(), "\n", 15s)) << xvfb_->Stderr();
    display_ = ":" + xvfb_->Stdout().substr(0, xvfb_->Stdout().find('\n'));
    x_ = std::make_unique<XView>(display_);
    ASSERT_TRUE(x_->ok()) << "cannot open " << display_;

    // The user's home, and their own session bus in it.
    home_ = dir_.file("home");
    for (const char* d : {"", "/.cache", "/.local", "/.local/share", "/.config", "/run"}) {
      std::filesystem::create_directories(home_ + d);
      ::chmod((home_ + d).c_str(), 0700);
      if (auto uid = User()) {
        ASSERT_EQ(::chown((home_ + d).c_str(), *uid, *uid), 0);
      }
    }
    // The bus runs as us; its policy lets the user (who has no passwd entry) in.
    const std::string busDir = dir_.file("bus");
    std::filesystem::create_directories(busDir);
    ::chmod(busDir.c_str(), 0755);
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path=" << busDir << "/bus</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::vector<std::string> bus = {"/usr/bin/setpriv", "--pdeathsig", "SIGTERM", "/usr/bin/dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork",
                                    "--nopidfile", "--print-address=1"};
    bus_ = std::make_unique<e2e::Process>(bus, std::map<std::string, std::string>{}, dir_.path());
    ASSERT_TRUE(setup::WaitForText(bus_->StdoutPath(), "\n", 15s)) << bus_->Stderr();
    busAddress_ = bus_->Stdout().substr(0, bus_->Stdout().find('\n'));
  }

  void TearDown() override {
    x_.reset();  // before its server goes: Xlib ends the process on a lost connection
    if (tray_) {
      // A stop request ends it cleanly: the windows' loop, then the backend.
      tray_->Signal(SIGTERM);
      EXPECT_EQ(tray_->Wait(10s), 0) << tray_->Stderr();
      tray_.reset();
    }
    for (auto* p : {&bus_, &xvfb_}) {
      if (*p) {
        (*p)->Signal(SIGTERM);
        (*p)->Wait(10s);
        p->reset();
      }
    }
    Programs::TearDown();
  }

  // The desktop's user when we are root: "nobody", since the session bus refuses users
  // without an account entry (the browser tests' made-up uid has none).
  std::optional<uid_t> User() const {
    if (::geteuid() == 0) return uid_t{65534};
    return std::nullopt;
  }

  std::map<std::string, std::string> TrayEnv() {
    return {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"HOME", home_},
            {"XDG_CACHE_HOME", home_ + "/.cache"},
            {"XDG_DATA_HOME", home_ + "/.local/share"},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"XDG_RUNTIME_DIR", home_ + "/run"},
            {"QMH_TRAY_TEST", "1"},
            {"NO_AT_BRIDGE", "1"},
            // GTK, fontconfig and WebKit keep their caches until the process ends, which
            // the leak checker of a sanitizer build reports; the shell's own logic is
            // leak-checked in its library tests instead.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  std::unique_ptr<e2e::Process> StartTray(std::vector<std::string> args = {}) {
    return Start(User(), "cmd/qmh-tray/qmh-tray", std::move(args), "", TrayEnv());
  }

  // Waits until the tray reported its main page showing `text`.
  bool MainPageShows(const e2e::Process& tray, const std::string& text) {
    return WaitForMainLine(tray, text);
  }
  // Waits until the tray reported its main page with `text` in it, looking again
  // whenever its log is written.
  bool WaitForMainLine(const e2e::Process& tray, const std::string& text) {
    const std::string path = tray.StderrPath();
    platform::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ::inotify_add_watch(in.get(), path.c_str(), IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto found = [&] {
      const std::string err = tray.Stderr();
      for (std::size_t at = err.find("test: strona main: "); at != std::string::npos;
           at = err.find("test: strona main: ", at + 1)) {
        const std::size_t end = err.find('\n', at);
        if (err.substr(at, end - at).find(text) != std::string::npos) return true;
      }
      return false;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      if (found()) return true;
      pollfd p{in.get(), POLLIN, 0};
      ::poll(&p, 1, 500);
      char buf[4096];
      while (::read(in.get(), buf, sizeof buf) > 0) {
      }
    }
    return found();
  }

  // The main window's height after the page's last "ui:resize", as the tray logged it.
  int LastResizeHeight(const e2e::Process& tray) {
    const std::string err = tray.Stderr();
    const std::regex re(R"(test: ui:resize h=-?\d+ okno 780x(\d+))");
    int h = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it) {
      h = std::stoi((*it)[1]);
    }
    return h;
  }

  std::string display_, home_, busAddress_;
  std::unique_ptr<e2e::Process> xvfb_, bus_, tray_;
  std::unique_ptr<XView> x_;
};

TEST_F(TrayDesktop, ShowsTheMainWindowWithTheAgentsStatus) {
  tray_ = StartTray();
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();
  ASSERT_TRUE(MainPageShows(*tray_, kWelcome)) << tray_->Stderr();
  EXPECT_TRUE(std::regex_search(tray_->Stderr(), std::regex(R"(test: strona main: \{[^\n]*"shell":"gtk")")));

  // The page asked for its height; the window follows it, the minimum height applying.
  ASSERT_TRUE(x_->WaitFor([&] {
    const int h = LastResizeHeight(*tray_);
    return h > 0 && x_->Size(kTitle) == ui::WinSize{780, std::max(h, ui::kMainMinSize.height)};
  })) << "window " << x_->Size(kTitle).width << "x" << x_->Size(kTitle).height << ", page wants "
      << LastResizeHeight(*tray_);

  // Text and the logo drawn, not just the background.
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Colours(kTitle) >= 16; })) << x_->Colours(kTitle) << " colours";
  const std::string shots = std::string(QMH_BINARY_DIR) + "/screenshots";
  std::filesystem::create_directories(shots);
  const std::string shot = shots + "/tray-main.png";
  std::filesystem::remove(shot);
  auto r = e2e::RunToEnd({"/usr/bin/import", "-display", display_, "-window", "root", shot}, {}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

TEST_F(TrayDesktop, TrayStartShowsNoWindowUntilASecondStart) {
  tray_ = StartTray({"--tray"});
  ASSERT_TRUE(MainPageShows(*tray_, kWelcome)) << tray_->Stderr();
  EXPECT_FALSE(x_->Viewable(kTitle));

  // The second copy hands over to the first and ends; the first shows its window.
  auto second = Run(User(), "cmd/qmh-tray/qmh-tray", {"--tray"}, "", TrayEnv());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();
  EXPECT_FALSE(tray_->Wait(0ms).has_value()) << "the first copy ended";
  // Only the first copy's pages ever loaded.
  EXPECT_EQ(second.err.find("test: strona"), std::string::npos);
}

TEST_F(TrayDesktop, ClosingTheMainWindowHidesItAndTheBackendStaysConnected) {
  tray_ = StartTray();
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();
  ASSERT_TRUE(MainPageShows(*tray_, kWelcome)) << tray_->Stderr();

  ASSERT_TRUE(x_->Close(kTitle));
  ASSERT_TRUE(x_->WaitFor([&] { return !x_->Viewable(kTitle); })) << tray_->Stderr();
  EXPECT_TRUE(x_->Find(kTitle).has_value()) << "the window was destroyed";
  EXPECT_FALSE(tray_->Wait(0ms).has_value()) << tray_->Stderr();

  // An account registered beside it: the hidden page still hears the agent and draws
  // the next screen.
  ASSERT_EQ(Ctl(User(), {"register", "ewa.lis@example.com"}, "Ewa\nLis\nhasło-do-konta\nhasło-do-konta\n").status, 0);
  EXPECT_TRUE(WaitForMainLine(*tray_, "ewa.lis@example.com")) << tray_->Stderr();

  // And comes back on a second start.
  auto second = Run(User(), "cmd/qmh-tray/qmh-tray", {}, "", TrayEnv());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); }));
}

}  // namespace
}  // namespace qmh::tray
