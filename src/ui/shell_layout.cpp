/*
 * Computes window geometry for the desktop shell. ResizeHeight takes an integer "h" out of a
 * resize payload, either an object or the first element of a list, through HOf, which clamps
 * integers and rejects out-of-range floats. MainSizeFor turns that height into the main window's
 * size, bounded by the work area and a fixed cap. ToastPlace anchors the toast near the work
 * area's bottom-right corner.
 */
#include "ui/shell_layout.h"

#include <algorithm>

namespace qmh::ui {

namespace {

constexpr int kMaxMainHeight = 980;
constexpr int kWorkAreaMargin = 60;
constexpr int kContentPadding = 40;
constexpr int kMinWantedHeight = 360;
constexpr int kToastInset = 12;

std::optional<int> HOf(const core::Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("h");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  // Heights come from getBoundingClientRect and are whole after Math.ceil; a fraction
  // is cut as an integer decoding would.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // NaN and huge values such as 1e300 give nothing, so the float-to-int cast never overflows and
    // the height falls back to 0.
    if (!(d > -1e9 && d < 1e9)) return std::nullopt;
    return static_cast<int>(d);
  }
  if (it->is_number_unsigned()) return static_cast<int>(std::min<unsigned long long>(it->get<unsigned long long>(), 1u << 30));
  const long long v = it->get<long long>();
  return static_cast<int>(std::clamp<long long>(v, -(1LL << 30), 1LL << 30));
}

}  // namespace

int ResizeHeight(const core::Json& data) {
  if (data.is_array()) {
    if (!data.empty()) {
      if (auto h = HOf(data.front())) return *h;
    }
    return 0;
  }
  return HOf(data).value_or(0);
}

std::optional<WinSize> MainSizeFor(int h, std::optional<int> workAreaHeight) {
  if (h <= 0) return std::nullopt;
  int max = kMaxMainHeight;
  // With a 700-high work area the cap is 640, so h 900 (wanted 940) gives height 640.
  if (workAreaHeight) max = std::min(*workAreaHeight - kWorkAreaMargin, kMaxMainHeight);
  const int wanted = std::max(h + kContentPadding, kMinWantedHeight);
  return WinSize{kMainSize.width, std::min(max, wanted)};
}

WinPoint ToastPlace(const WinRect& wa) {
  // For a work area {0,0,1280,1040}: x = 1280-360-12 = 908 and y = 1040-230-12 = 798.
  return WinPoint{wa.x + wa.width - kToastSize.width - kToastInset, wa.y + wa.height - kToastSize.height - kToastInset};
}

}  // namespace qmh::ui
