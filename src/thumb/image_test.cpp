/*
 * Tests the image.cpp helpers on tiny hand-built images. Make fills an allocated image from a
 * pixel list and At reads one pixel back. Each table case gives its expected sizes or pixels,
 * worked out by hand from the integer arithmetic.
 */
#include "thumb/image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace qmh::thumb {
namespace {

using Px = std::array<uint8_t, 4>;

Image Make(int w, int h, const std::vector<Px>& px) {
  auto img = Image::Alloc({w, h});
  EXPECT_TRUE(img.ok());
  // This copies px.size() pixels, so each caller passes exactly w * h of them. Any rest of the
  // image would stay uninitialised.
  std::memcpy(img->data(), px.data(), px.size() * 4);
  return std::move(img).value();
}

Px At(const Image& img, int x, int y) {
  Px p;
  std::memcpy(p.data(), img.row(y) + static_cast<std::size_t>(x) * 4, 4);
  return p;
}

TEST(TargetSize, FitsTheBoxWithoutEnlarging) {
  struct Case {
    const char* name;
    Size src;
    int side;
    Size want;
  };
  // Expected sizes follow integer division. 257 x 10 gives 10*256/257 = 9, and 40000 x 1000 in
  // 2048 gives 2048000/40000 = 51.
  const Case cases[] = {
      {"landscape photo", {4000, 3000}, 256, {256, 192}},
      {"portrait photo", {3000, 4000}, 256, {192, 256}},
      {"square", {1000, 1000}, 256, {256, 256}},
      {"fits: unchanged", {100, 50}, 256, {100, 50}},
      {"exactly the box", {256, 256}, 256, {256, 256}},
      {"one side over", {257, 10}, 256, {256, 9}},
      {"thin landscape rounds up to 1", {10000, 1}, 256, {256, 1}},
      {"thin portrait rounds up to 1", {1, 10000}, 256, {1, 256}},
      {"integer division truncates", {1000, 333}, 100, {100, 33}},
      {"portrait division truncates", {333, 1000}, 100, {33, 100}},
      {"largest box", {40000, 1000}, 2048, {2048, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TargetSize(c.src, c.side), c.want);
  }
}

TEST(Image, AllocRefusesEmptyAndOverLimitSizes) {
  struct Case {
    Size size;
    bool ok;
  };
  // 8000 x 5001 is expected to exceed the pixel limit and 300 x 200 to stay under it. Zero and
  // negative sides are refused before the limit is checked.
  const Case cases[] = {{{0, 10}, false}, {{10, -1}, false}, {{8000, 5001}, false}, {{1, 1}, true}, {{300, 200}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
    EXPECT_EQ(Image::Alloc(c.size).ok(), c.ok);
  }
}

TEST(Premultiply, ColourTimesAlpha) {
  struct Case {
    Px in, want;
  };
  // At half alpha, (255 * 128 + 127) / 255 = 128. Zero alpha clears the colour, and full alpha
  // leaves it as is.
  const Case cases[] = {
      {{255, 255, 255, 0}, {0, 0, 0, 0}},
      {{255, 128, 0, 255}, {255, 128, 0, 255}},
      {{255, 255, 255, 128}, {128, 128, 128, 128}},
      {{200, 100, 50, 51}, {40, 20, 10, 51}},
  };
  for (const Case& c : cases) {
    Image img = Make(1, 1, {c.in});
    Premultiply(img);
    EXPECT_EQ(At(img, 0, 0), c.want);
  }
}

TEST(Scale, SamplesAroundPixelCentres) {
  const Px a{0, 0, 0, 255}, b{200, 100, 40, 255};
  struct Case {
    const char* name;
    Size from;
    std::vector<Px> px;
    Size to;
    std::vector<Px> want;
  };
  // Two to one puts the single tap halfway between the pixels: (200 * 128 * 256 + 32768) >> 16 =
  // 100. The uniform case holds because the horizontal and vertical weights each sum to 256.
  const Case cases[] = {
      {"two to one: the mean", {2, 1}, {a, b}, {1, 1}, {{100, 50, 20, 255}}},
      {"same size: a copy", {2, 1}, {a, b}, {2, 1}, {a, b}},
      {"four to two: each pair's mean", {4, 1}, {a, b, b, a}, {2, 1}, {{100, 50, 20, 255}, {100, 50, 20, 255}}},
      {"column two to one", {1, 2}, {a, b}, {1, 1}, {{100, 50, 20, 255}}},
      {"uniform stays uniform", {5, 3}, std::vector<Px>(15, b), {2, 2}, std::vector<Px>(4, b)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Scale(Make(c.from.width, c.from.height, c.px), c.to);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), c.to);
    for (int y = 0; y < c.to.height; ++y) {
      for (int x = 0; x < c.to.width; ++x) {
        EXPECT_EQ(At(*out, x, y), c.want[static_cast<std::size_t>(y * c.to.width + x)]) << x << "," << y;
      }
    }
  }
}

TEST(Scale, LargeReductionKeepsRegions) {
  // Left half dark, right half light: the halves survive a 1000 -> 10 reduction.
  std::vector<Px> px;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 1000; ++x) px.push_back(x < 500 ? Px{0, 0, 0, 255} : Px{250, 250, 250, 255});
  }
  // For 1000 -> 10 the taps sit at source 49.5, 149.5 and so on. Columns 4 and 5 read pixels
  // 449/450 and 549/550, each pair within one half.
  auto out = Scale(Make(1000, 10, px), {10, 1});
  ASSERT_TRUE(out.ok());
  for (int x = 0; x < 10; ++x) EXPECT_EQ(At(*out, x, 0)[0], x < 5 ? 0 : 250) << x;
}

TEST(Orient, MovesEveryPixelAsTheTableSays) {
  // 3 x 2 source, pixel value = its index:   0 1 2
  //                                          3 4 5
  std::vector<Px> src;
  for (uint8_t i = 0; i < 6; ++i) src.push_back({i, i, i, 255});
  struct Case {
    int o;
    Size size;
    std::vector<uint8_t> want;  // row by row
  };
  // Orientations 0 and 9 fall outside 2..8 and come back unchanged, while 5..8 give 2 x 3. Case 5
  // transposes: output (1,0) is source (0,1), which holds index 3.
  const Case cases[] = {
      {0, {3, 2}, {0, 1, 2, 3, 4, 5}},
      {1, {3, 2}, {0, 1, 2, 3, 4, 5}},
      {2, {3, 2}, {2, 1, 0, 5, 4, 3}},
      {3, {3, 2}, {5, 4, 3, 2, 1, 0}},
      {4, {3, 2}, {3, 4, 5, 0, 1, 2}},
      {5, {2, 3}, {0, 3, 1, 4, 2, 5}},
      {6, {2, 3}, {3, 0, 4, 1, 5, 2}},
      {7, {2, 3}, {5, 2, 4, 1, 3, 0}},
      {8, {2, 3}, {2, 5, 1, 4, 0, 3}},
      {9, {3, 2}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "orientation " << c.o);
    auto out = Orient(Make(3, 2, src), c.o);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), c.size);
    std::vector<uint8_t> got;
    for (int y = 0; y < c.size.height; ++y) {
      for (int x = 0; x < c.size.width; ++x) got.push_back(At(*out, x, y)[0]);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qmh::thumb
