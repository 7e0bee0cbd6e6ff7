// qmh-tray's desktop windows as a user meets them: under Xvfb with a private session
// bus, against a real agent and qmh-cloud. The windows are read over X11; what the
// pages drew comes from the tray's own "test:" lines (QMH_TRAY_TEST), which report each
// page's text whenever its document changes. Tests that start the tray without
// StartTrayInPanel have no panel host on their bus, so the icon takes the indicator
// library's fallback path, as on a desktop without one.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "../setup/programs.h"
#include "tray/watcher.h"
#include "tray/xview.h"
#include "ui/shell_layout.h"

namespace qmh::tray {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Quillmere Home";
// The welcome screen of a new installation: the agent's status, drawn by the page.
constexpr const char* kWelcome = "Pliki z komputera w Twoim telefonie";
constexpr const char* kPassword = "hasło-do-konta";
constexpr ui::WinSize kScreen{1280, 1040};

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
            {"QMH_SETTINGS", home_ + "/settings"},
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

  // The settings file the tray reads (the agent keeps its own).
  void WriteSettings(const std::string& text) {
    const std::string path = home_ + "/settings";
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
  }

  // A confirmed account and this computer registered, as the tray's user.
  void SetUpComputer(const std::string& email) {
    ASSERT_EQ(Ctl(User(), {"register", email}, "Ewa\nLis\n" + std::string(kPassword) + "\n" + kPassword + "\n").status, 0);
    ASSERT_EQ(Ctl(User(), {"verify", Code(email)}, std::string(kPassword) + "\n").status, 0);
    ASSERT_EQ(Ctl(User(), {"setup", "Biurko"}, std::string(kPassword) + "\n").status, 0);
  }
  // A folder in the user's home, theirs.
  std::string UserFolder(const std::string& name) {
    const std::string path = home_ + "/" + name;
    std::filesystem::create_directories(path);
    if (auto uid = User()) {
      EXPECT_EQ(::chown(path.c_str(), *uid, *uid), 0);
    }
    return path;
  }
  e2e::Ran Phone(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"-server", svc_->Base(), "-state", dir_.file("phone/state.json")};
    all.insert(all.end(), args.begin(), args.end());
    return Run(std::nullopt, "tools/qmh-phone/qmh-phone", all, input);
  }
  // A phone named `name` paired through qmhctl's offer.
  void PairPhone(const std::string& email, const std::string& name) {
    auto login = Phone({"login", email, "--name", name}, std::string(kPassword) + "\n");
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    auto offer = Start(User(), "cmd/qmhctl/qmhctl", {"--json", "pair"});
    ASSERT_TRUE(setup::WaitForText(offer->StdoutPath(), "qmh1://pair?")) << offer->Stderr();
    const std::string first = offer->Stdout().substr(0, offer->Stdout().find('\n'));
    auto j = core::ParseJson(first);
    ASSERT_TRUE(j.ok()) << first;
    auto paired = Phone({"pair", (*j)["qr"].get<std::string>()}, std::string(kPassword) + "\n");
    ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
    ASSERT_EQ(offer->Wait(20s), 0) << offer->Stderr();
  }

  // Waits until the tray reported its main page showing `text`.
  bool MainPageShows(const e2e::Process& tray, const std::string& text) {
    return WaitForMainLine(tray, text);
  }
  bool WaitForMainLine(const e2e::Process& tray, const std::string& text, std::chrono::milliseconds limit = 30s) {
    return WaitForPageLine(tray, "main", text, limit);
  }
  // The last report of a page ("main" or "toast"); empty before the first.
  static std::string LastPageLine(const e2e::Process& tray, const std::string& page) {
    const std::string err = tray.Stderr();
    const std::string mark = "test: strona " + page + ": ";
    const std::size_t at = err.rfind(mark);
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
  }
  // Waits until the tray reported `page` with `text` in it, looking again whenever its
  // log is written.
  bool WaitForPageLine(const e2e::Process& tray, const std::string& page, const std::string& text,
                       std::chrono::milliseconds limit = 30s) {
    const std::string path = tray.StderrPath();
    const std::string mark = "test: strona " + page + ": ";
    platform::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ::inotify_add_watch(in.get(), path.c_str(), IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto found = [&] {
      const std::string err = tray.Stderr();
      for (std::size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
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

  // The tray started with a panel on the bus: its registered icon and its menu.
  struct InPanel {
    std::unique_ptr<PanelWatcher> panel;
    PanelWatcher::Item item;
    std::vector<MenuEntry> menu;
  };
  void StartTrayInPanel(InPanel& p, std::vector<std::string> args) {
    p.panel = std::make_unique<PanelWatcher>(busAddress_);
    ASSERT_TRUE(p.panel->ok());
    tray_ = StartTray(std::move(args));
    const auto item = p.panel->WaitForItem();
    ASSERT_TRUE(item.has_value()) << tray_->Stderr();
    p.item = *item;
    p.menu = p.panel->Menu(p.item, 4);
    ASSERT_EQ(p.menu.size(), 4u) << tray_->Stderr();
  }

  // Ends the tray with a stop request and expects a clean exit.
  void StopTray() {
    tray_->Signal(SIGTERM);
    EXPECT_EQ(tray_->Wait(10s), 0) << tray_->Stderr();
    tray_.reset();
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
  // The window alone, as the browser's screenshots show the page alone.
  const auto window = x_->Find(kTitle);
  ASSERT_TRUE(window.has_value());
  auto r = e2e::RunToEnd({"/usr/bin/import", "-display", display_, "-window", std::to_string(*window), shot}, {},
                         dir_.path());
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


// A PNG's width and height from its header.
std::optional<ui::WinSize> PngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return std::nullopt;
  auto be = [&](int at) { return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3]; };
  return ui::WinSize{be(16), be(20)};
}

TEST_F(TrayDesktop, TheTrayIconsMenuSpeaksTheSettingsLanguage) {
  struct Case {
    const char* settings;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"Language=de\n", {"Quillmere Home öffnen", "Handy hinzufügen", "", "Beenden"}},
      {"Language=xx\n", {"Open Quillmere Home", "Add phone", "", "Quit"}},
      {"# Language=de\n", {"Open Quillmere Home", "Add phone", "", "Quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    InPanel p;
    StartTrayInPanel(p, {"--tray"});
    if (HasFatalFailure()) return;
    const std::vector<MenuEntry>& menu = p.menu;
    PanelWatcher& panel = *p.panel;
    const PanelWatcher::Item* item = &p.item;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      EXPECT_EQ(menu[i].label, c.labels[i]) << i;
      EXPECT_EQ(menu[i].type, c.labels[i].empty() ? "separator" : "") << i;
    }
    EXPECT_EQ(panel.ItemProperty(*item, "Title"), "Quillmere Home");
    EXPECT_EQ(panel.ItemProperty(*item, "Status"), "Active");
    // The picture is the 32-pixel icon, where the item tells the panel to look.
    EXPECT_EQ(panel.ItemProperty(*item, "IconName"), "quillmere-home");
    const std::string dir = panel.ItemProperty(*item, "IconThemePath");
    EXPECT_EQ(PngSize(dir + "/quillmere-home.png"), (ui::WinSize{32, 32})) << dir;
    StopTray();
  }
}

TEST_F(TrayDesktop, TheMenuOpensTheWindowAndQuits) {
  InPanel p;
  StartTrayInPanel(p, {"--tray"});
  if (HasFatalFailure()) return;
  PanelWatcher& panel = *p.panel;
  const PanelWatcher::Item* item = &p.item;
  const std::vector<MenuEntry>& menu = p.menu;
  ASSERT_TRUE(MainPageShows(*tray_, kWelcome)) << tray_->Stderr();
  EXPECT_FALSE(x_->Viewable(kTitle));

  ASSERT_TRUE(panel.Click(*item, menu[0].id));
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();
  ASSERT_TRUE(x_->Close(kTitle));
  ASSERT_TRUE(x_->WaitFor([&] { return !x_->Viewable(kTitle); }));
  // A middle click on the icon opens it too.
  ASSERT_TRUE(panel.SecondaryActivate(*item));
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();

  // Quit ends the program, cleanly.
  ASSERT_TRUE(panel.Click(*item, menu[3].id));
  EXPECT_EQ(tray_->Wait(10s), 0) << tray_->Stderr();
  tray_.reset();
}

TEST_F(TrayDesktop, AConnectingPhoneShowsTheToastInTheCornerUntilItHidesItself) {
  const std::string email = "ewa.toast@example.com";
  SetUpComputer(email);
  ASSERT_EQ(Ctl(User(), {"share", UserFolder("Dokumenty")}).status, 0);
  PairPhone(email, "Pixel Ewy");
  InPanel p;
  StartTrayInPanel(p, {"--tray"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(MainPageShows(*tray_, "Gotowe · połączono")) << tray_->Stderr();

  // "Add phone" from the menu opens the window with the pairing dialog.
  const std::vector<MenuEntry>& menu = p.menu;
  PanelWatcher& panel = *p.panel;
  const PanelWatcher::Item* item = &p.item;
  ASSERT_TRUE(panel.Click(*item, menu[1].id));
  EXPECT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();
  EXPECT_TRUE(WaitForMainLine(*tray_, R"("dialog":"Zeskanuj kod telefonem")")) << tray_->Stderr();
  EXPECT_EQ(tray_->Stderr().find(R"(strona toast: {"path":"/toast.html","shell":"gtk","heading":"","dialog":"Zeskanuj)"),
            std::string::npos);

  // The phone connects: the toast, 12 pixels from the work area's corner (the whole
  // screen here, with no panel), with the phone's name.
  auto folders = Phone({"folders"});
  ASSERT_EQ(folders.status, 0) << folders.err;
  const ui::WinSize toastSize{360, 230};
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(x_->FindUntitled(toastSize)); })) << tray_->Stderr();
  const auto shownAt = std::chrono::steady_clock::now();
  const auto toast = x_->FindUntitled(toastSize);
  EXPECT_EQ(x_->Origin(toast), ui::ToastPlace(ui::WinRect{0, 0, kScreen.width, kScreen.height}));
  EXPECT_EQ(x_->Origin(toast), (ui::WinPoint{1280 - 372, 1040 - 242}));
  EXPECT_TRUE(WaitForPageLine(*tray_, "toast", "Pixel Ewy", 5s)) << tray_->Stderr();

  // It hides itself after 8 seconds.
  ASSERT_TRUE(x_->WaitFor([&] { return !x_->Viewable(toast); }, 15s));
  const auto after = std::chrono::steady_clock::now() - shownAt;
  EXPECT_GE(after, 7500ms);
  EXPECT_TRUE(x_->Viewable(kTitle)) << "the main window stays";
}

TEST_F(TrayDesktop, TheFolderDialogOverTheMainWindowGivesThePageItsFolder) {
  SetUpComputer("ewa.folders@example.com");
  const std::string picked = UserFolder("Projekty");
  tray_ = StartTray();
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(kTitle); })) << tray_->Stderr();
  ASSERT_TRUE(MainPageShows(*tray_, "Wybierz foldery do udostępnienia")) << tray_->Stderr();

  // To the page's "Other folder…" tile by keyboard, as a user without a mouse goes.
  ASSERT_TRUE(x_->Focus(x_->Find(kTitle)));
  auto focused = [&] { return LastPageLine(*tray_, "main").find(R"("focus":"add-folder")") != std::string::npos; };
  for (int i = 0; i < 40 && !focused(); ++i) {
    x_->Press("Tab");
    x_->WaitFor(focused, 400ms);
  }
  ASSERT_TRUE(focused()) << LastPageLine(*tray_, "main");

  // The dialog belongs to the main window; Escape cancels it and the page keeps its tiles.
  ASSERT_TRUE(x_->Press("Return"));
  ASSERT_TRUE(x_->WaitFor([&] { return x_->Viewable(x_->FindTransientFor(kTitle)); })) << tray_->Stderr();
  ASSERT_TRUE(x_->Focus(x_->FindTransientFor(kTitle)));
  ASSERT_TRUE(x_->Press("Escape"));
  ASSERT_TRUE(x_->WaitFor([&] { return !x_->Viewable(x_->FindTransientFor(kTitle)); })) << tray_->Stderr();
  EXPECT_EQ(LastPageLine(*tray_, "main").find("Projekty"), std::string::npos);

  // Again, and a folder typed into its location field. The keyboard comes back to the
  // window with the tile still focused in the page (on a busy machine the window may
  // take its focus back only after the first key).
  auto dialogShown = [&] { return x_->Viewable(x_->FindTransientFor(kTitle)); };
  for (int i = 0; i < 5 && !dialogShown(); ++i) {
    ASSERT_TRUE(x_->Focus(x_->Find(kTitle)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x_->Press("Return"));
    x_->WaitFor(dialogShown, 3s);
  }
  ASSERT_TRUE(dialogShown()) << LastPageLine(*tray_, "main");
  ASSERT_TRUE(x_->Focus(x_->FindTransientFor(kTitle)));
  // "/" opens the location field with itself in it.
  ASSERT_TRUE(x_->Type("/"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(x_->Type(picked.substr(1)));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(x_->Press("Return"));
  ASSERT_TRUE(x_->WaitFor([&] { return !x_->Viewable(x_->FindTransientFor(kTitle)); })) << tray_->Stderr();
  EXPECT_TRUE(WaitForMainLine(*tray_, "Projekty", 10s)) << tray_->Stderr();
}

}  // namespace
}  // namespace qmh::tray
