// The desktop windows of qmh-tray on GTK 3 and WebKitGTK: one application per user
// (a second start shows the first copy's main window), the main page and the toast
// page from the embedded files, page calls run off the GTK thread, backend events
// pushed into both pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "ui/menutexts.h"

namespace qmh::ui {

inline constexpr const char* kAppId = "com.velmora.quillmerehome.tray";

class DesktopShell {
 public:
  struct Options {
    bool startHidden = false;  // "--tray": only the icon at start
    // Reports each page's drawn state and every resize on standard error ("test: …"),
    // for tests that cannot look into the page otherwise (QMH_TRAY_TEST).
    bool testProbe = false;
    // A page call by its method name; may block (it runs on a worker thread).
    std::function<core::Result<core::Json>(std::string_view method, const core::Json& arg)> call;
    // Runs once in the first copy when its application starts (the second copy never
    // calls it): where the backend's loop begins.
    std::function<void()> started;
    // The tray icon's menu and picture (PNG); no picture: no tray icon.
    MenuTexts menu;
    std::vector<uint8_t> panelIcon;
  };

  explicit DesktopShell(Options o);
  ~DesktopShell();  // waits for page calls still running
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Sends an event to both pages; from any thread. "qmh:incoming" also shows the toast.
  void Emit(const std::string& name, const core::Json& data);

  // The folder dialog over the main window, for the backend's folder picker: the chosen
  // path, or an empty one when the user cancelled (also when the windows end meanwhile
  // or a dialog is already open). From any thread but the windows' own; it waits.
  core::Result<std::string> PickFolder();

  // The application loop; returns the process's exit status (0 also for a second copy
  // that handed over to the first).
  int Run();

  // Waits for the page calls still running; call after the backend was stopped, since
  // that is what ends calls waiting on the agent.
  void WaitCalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmh::ui
