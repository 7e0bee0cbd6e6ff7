#include "ui/qrpicture.h"

#include <gtest/gtest.h>

#include <array>

#include "core/base64.h"

namespace qmh::ui {
namespace {

using Px = std::array<int, 4>;
constexpr Px kDark{20, 33, 61, 255};
constexpr Px kLight{255, 255, 255, 255};

Px At(const Rgba& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(QRPicture, SizesFollowTheVersion) {
  struct Case {
    std::string text;
    int side;
  };
  const Case cases[] = {
      {"HELLO", 232},                 // version 1: 21 modules
      {std::string(40, 'a'), 296},    // version 3 at level M: 29 modules
  };
  for (const Case& c : cases) {
    auto img = QRPicture(c.text);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->width, c.side) << c.text;
    EXPECT_EQ(img->height, c.side) << c.text;
  }
}

TEST(QRPicture, ModulesAreEightPixelsInsideAQuietZone) {
  auto img = QRPicture("QMH1:abc");
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->width, 232);
  // Quiet zone: the first and last 32 pixels of every side stay white.
  for (int i = 0; i < 232; ++i) {
    for (int q : {0, 31, 200, 231}) {
      ASSERT_EQ(At(*img, i, q), kLight) << i << "," << q;
      ASSERT_EQ(At(*img, q, i), kLight) << q << "," << i;
    }
  }
  // The top-left finder pattern: a dark ring of 7 modules, a light ring, a dark 3x3 core.
  struct Probe {
    int module;  // on the diagonal
    Px want;
  };
  for (Probe p : {Probe{0, kDark}, Probe{1, kLight}, Probe{2, kDark}, Probe{3, kDark}, Probe{6, kDark},
                  Probe{7, kLight}}) {
    int x0 = (p.module + 4) * 8;
    EXPECT_EQ(At(*img, x0, x0), p.want) << p.module;
    EXPECT_EQ(At(*img, x0 + 7, x0 + 7), p.want) << p.module;
  }
}

TEST(QRPicture, DataURL) {
  auto url = QRDataURL("QMH1:abc");
  ASSERT_TRUE(url.ok());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  auto png = core::StdB64Decode(url->substr(prefix.size()));
  ASSERT_TRUE(png.ok());
  ASSERT_GT(png->size(), 24u);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(sig, sig + 8, png->begin()));
  // Width and height from the IHDR chunk.
  auto be32 = [&](std::size_t o) {
    return ((*png)[o] << 24) | ((*png)[o + 1] << 16) | ((*png)[o + 2] << 8) | (*png)[o + 3];
  };
  EXPECT_EQ(be32(16), 232);
  EXPECT_EQ(be32(20), 232);
}

}  // namespace
}  // namespace qmh::ui
