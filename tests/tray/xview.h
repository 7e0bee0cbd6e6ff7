// The X server as the tray tests look at it: top-level windows by title, whether they
// are shown, their size, and the close request a window manager would send. Kept in
// its own unit: Xlib's macros clash with GoogleTest's names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ui/shell_layout.h"

namespace qmh::tray {

class XView {
 public:
  explicit XView(const std::string& display);
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window titled `title` (GTK puts its windows straight under the root
  // when no window manager runs).
  std::optional<unsigned long> Find(const std::string& title);
  // The untitled top-level window of this size (GTK's own hidden windows differ in size).
  std::optional<unsigned long> FindUntitled(ui::WinSize size);
  // A shown top-level window that declares itself transient for the one titled `title`.
  std::optional<unsigned long> FindTransientFor(const std::string& title);
  bool Viewable(const std::string& title);
  bool Viewable(std::optional<unsigned long> window);
  ui::WinSize Size(const std::string& title);
  // The window's top-left corner on the screen.
  std::optional<ui::WinPoint> Origin(std::optional<unsigned long> window);
  // Gives the window the keyboard, as a click on it would.
  bool Focus(std::optional<unsigned long> window);
  // Keys pressed and released through the XTEST extension, going wherever the keyboard
  // is: `Type` types plain text; `Press` one key by its keysym name ("Tab", "Return",
  // "l"), with Control held when asked.
  bool Type(const std::string& text);
  bool Press(const std::string& keysym, bool control = false);
  // How many different colours a grid of points over the window shows: a page still
  // blank shows one or two, a drawn one many.
  int Colours(const std::string& title);
  // Sends WM_DELETE_WINDOW, as the title bar's close button does.
  bool Close(const std::string& title);
  // Waits until `done` holds, looking again whenever a top-level window changes.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void* dpy_;
};

}  // namespace qmh::tray
