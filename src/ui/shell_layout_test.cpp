#include "ui/shell_layout.h"

#include <gtest/gtest.h>

namespace qmh::ui {
namespace {

TEST(MainSizeFor, FollowsTheContentWithinTheWorkArea) {
  struct Case {
    int h;
    std::optional<int> workArea;
    std::optional<WinSize> want;
  } cases[] = {
      {1000, 1040, WinSize{780, 980}},  // capped by the work area less 60
      {200, 1040, WinSize{780, 360}},   // at least 360
      {500, 1040, WinSize{780, 540}},   // content plus 40
      {900, 700, WinSize{780, 640}},    // a small screen caps lower
      {2000, 1440, WinSize{780, 980}},  // never above 980
      {2000, std::nullopt, WinSize{780, 980}},
      {0, 1040, std::nullopt},
      {-5, 1040, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MainSizeFor(c.h, c.workArea), c.want) << "h=" << c.h;
  }
}

TEST(ResizeHeight, ReadsAnObjectOrTheFirstOfAList) {
  struct Case {
    const char* json;
    int want;
  } cases[] = {
      {R"({"h":612})", 612},
      {R"([{"h":300},{"h":900}])", 300},
      {R"({"h":612.7})", 612},
      {R"([])", 0},
      {R"([5])", 0},
      {R"({"h":"612"})", 0},
      {R"({"height":612})", 0},
      {R"(null)", 0},
      {R"(612)", 0},
      {R"({"h":-20})", -20},
      {R"({"h":1e300})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResizeHeight(core::Json::parse(c.json)), c.want) << c.json;
  }
}

TEST(ToastPlace, TwelvePixelsFromTheBottomRightCorner) {
  EXPECT_EQ(ToastPlace(WinRect{0, 0, 1280, 1040}), (WinPoint{908, 798}));
  // A panel on the left and top moves the work area's origin.
  EXPECT_EQ(ToastPlace(WinRect{64, 32, 1856, 1048}), (WinPoint{1548, 838}));
}

}  // namespace
}  // namespace qmh::ui
