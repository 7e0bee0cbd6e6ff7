// Where the desktop shell puts its windows: the main window's height for the page's
// content and the toast's corner of the work area. No toolkit types, so it is tested alone.
#pragma once

#include <optional>

#include "core/json.h"

namespace qmh::ui {

struct WinSize {
  int width = 0, height = 0;
  friend bool operator==(const WinSize&, const WinSize&) = default;
};
struct WinRect {
  int x = 0, y = 0, width = 0, height = 0;
};
struct WinPoint {
  int x = 0, y = 0;
  friend bool operator==(const WinPoint&, const WinPoint&) = default;
};

inline constexpr WinSize kMainSize{780, 560};
inline constexpr WinSize kMainMinSize{700, 420};
inline constexpr WinSize kToastSize{360, 230};

// The content height a "ui:resize" carries: {h} or a list whose first item is {h}; 0
// when neither.
int ResizeHeight(const core::Json& data);

// The main window's size for content `h` on a primary monitor whose work area is
// `workAreaHeight` high (none: no monitor); nothing when `h` ≤ 0 (the event is ignored).
std::optional<WinSize> MainSizeFor(int h, std::optional<int> workAreaHeight);

// The toast's top-left corner: 12 pixels in from the work area's bottom-right corner.
WinPoint ToastPlace(const WinRect& workArea);

}  // namespace qmh::ui
