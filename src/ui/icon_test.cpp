/*
 * Checks the icon by decoding its PNG with libspng and requiring the decoded pixels to equal
 * IconRGBA exactly. It also samples hand-computed pixels at sizes 32 and 256 and scans every pixel
 * outside the rounded corners for zero alpha.
 */
#include "ui/icon.h"

#include <spng.h>

#include <gtest/gtest.h>

#include <array>

namespace qmh::ui {
namespace {

// Decodes a PNG to RGBA with libspng, independently of the encoder's settings.
Rgba Decode(const std::vector<uint8_t>& png) {
  Rgba img;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t len = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len) == 0) {
    img.width = static_cast<int>(ihdr.width);
    img.height = static_cast<int>(ihdr.height);
    img.px.resize(len);
    // A failed decode leaves an empty image, so Check's size assertions stop the test before any
    // pixel is probed.
    if (spng_decode_image(ctx, img.px.data(), len, SPNG_FMT_RGBA8, 0) != 0) img = {};
  }
  spng_ctx_free(ctx);
  return img;
}

using Px = std::array<int, 4>;
constexpr Px kClear{0, 0, 0, 0};
constexpr Px kWhite{255, 255, 255, 255};
constexpr Px kBand{191, 212, 255, 255};
// Equals the gradient's colour at row 0 (t=0), which the door reuses.
constexpr Px kDoor{47, 123, 246, 255};

struct Probe {
  int x, y;
  Px want;
  const char* why;
};

// Values worked out by hand from the drawing rules for each size.
void Check(int n, const std::vector<Probe>& probes) {
  auto png = Icon(n);
  ASSERT_TRUE(png.ok()) << png.error().text();
  Rgba img = Decode(*png);
  ASSERT_EQ(img.width, n);
  ASSERT_EQ(img.height, n);
  EXPECT_EQ(img.px, IconRGBA(n).px) << "the PNG holds the drawn picture";
  for (const Probe& p : probes) {
    const uint8_t* q = img.at(p.x, p.y);
    EXPECT_EQ((Px{q[0], q[1], q[2], q[3]}), p.want) << n << ": (" << p.x << "," << p.y << ") " << p.why;
  }
  // Outside the rounded corners nothing is painted, not even partly.
  const double r = 0.28 * n;
  // Mirrors the drawing's corner test using squared distances instead of a square root; pixels
  // inside the rounded square are left to the probes.
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double cx = x < r ? r : (x > n - r ? n - r : x);
      double cy = y < r ? r : (y > n - r ? n - r : y);
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) {
        ASSERT_EQ(img.at(x, y)[3], 0) << n << ": (" << x << "," << y << ")";
      }
    }
  }
}

TEST(Icon, Size32) {
  // For n=32 the gradient at y=3 gives 47-20·3/32=45.1, 123-38·3/32=119.4 and 246-50·3/32=241.3,
  // truncated to 45, 119 and 241. The band spans rows 17 up to 17+0+1, so it is one row. The door
  // covers columns 14 to 16 and rows 19 to 21.
  Check(32, {
                {0, 0, kClear, "corner"},
                {31, 31, kClear, "corner"},
                {31, 0, kClear, "corner"},
                {2, 2, kClear, "just outside the radius"},
                {3, 3, {45, 119, 241, 255}, "just inside the radius, t=3/32"},
                {0, 16, {37, 104, 221, 255}, "edge midpoint, t=1/2"},
                {16, 6, {43, 115, 236, 255}, "above the roof"},
                {16, 7, kWhite, "roof top"},
                {16, 9, kWhite, "roof bottom"},
                {16, 10, {40, 111, 230, 255}, "under the roof"},
                {10, 16, kWhite, "body"},
                {10, 17, kBand, "band (one row)"},
                {10, 18, kWhite, "body under the band"},
                {14, 19, kDoor, "door"},
                {16, 21, kDoor, "door"},
                {17, 20, kWhite, "right of the door"},
                {10, 23, {32, 95, 210, 255}, "below the body, t=23/32"},
                {22, 20, {34, 99, 214, 255}, "right of the body, t=20/32"},
            });
}

TEST(Icon, Size256) {
  // For n=256, r=71.68. Pixel (20,20) lies 73.09 from the corner centre and stays clear; (21,21)
  // lies 71.67 away and is painted. The roof centre c=71.68 with offsets -10.24 to 9.76 gives rows
  // 61 to 81. The band runs from row 143 to 143+7+1, so it covers rows 143 to 150.
  Check(256, {
                 {0, 0, kClear, "corner"},
                 {255, 255, kClear, "corner"},
                 {20, 20, kClear, "just outside the radius"},
                 {21, 21, {45, 119, 241, 255}, "just inside the radius"},
                 {128, 60, {42, 114, 234, 255}, "above the roof"},
                 {128, 61, kWhite, "roof top"},
                 {128, 81, kWhite, "roof bottom"},
                 {128, 82, {40, 110, 229, 255}, "under the roof"},
                 {100, 143, kBand, "band top"},
                 {100, 150, kBand, "band bottom"},
                 {100, 151, kWhite, "body"},
                 {120, 160, kDoor, "door"},
                 {143, 160, kWhite, "right of the door"},
                 {111, 160, kWhite, "left of the door"},
                 {75, 130, {36, 103, 220, 255}, "left of the body"},
                 {179, 130, {36, 103, 220, 255}, "right of the body"},
                 {100, 189, {32, 94, 209, 255}, "below the body"},
             });
}

}  // namespace
}  // namespace qmh::ui
