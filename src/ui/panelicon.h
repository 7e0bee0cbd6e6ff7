// The tray icon in the desktop's panel and its menu: a StatusNotifierItem through
// Ayatana AppIndicator (an old-style system tray icon where no panel host runs).
// Created and used on the GTK thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "ui/menutexts.h"

namespace qmh::ui {

inline constexpr const char* kPanelIconName = "quillmere-home";

class PanelIcon {
 public:
  struct Actions {
    std::function<void()> open, addPhone, quit;
  };

  // `png` is the icon's picture; it is written as kPanelIconName + ".png" into
  // `iconDir`, which panels search before their icon theme.
  static core::Result<std::unique_ptr<PanelIcon>> Create(const MenuTexts& texts, const std::vector<uint8_t>& png,
                                                         const std::string& iconDir, Actions actions);
  ~PanelIcon();
  PanelIcon(const PanelIcon&) = delete;
  PanelIcon& operator=(const PanelIcon&) = delete;

 private:
  PanelIcon() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the icon's picture goes for this user: under the runtime folder, which is the
// user's own and emptied at logout.
std::string PanelIconDir();

}  // namespace qmh::ui
