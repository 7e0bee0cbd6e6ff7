/*
 * Checks that an encoded picture decodes back to the same sides and bytes, and that pixel buffers
 * of the wrong size are refused.
 */
#include "ui/pngenc.h"

#include <spng.h>

#include <gtest/gtest.h>

namespace qmh::ui {
namespace {

TEST(EncodePNG, RoundTripsEveryByte) {
  Rgba img{3, 2, {}};
  // The byte values i × 11 run from 0 to 253, so each of the 24 bytes differs and every channel,
  // alpha included, is compared.
  for (int i = 0; i < 3 * 2 * 4; ++i) img.px.push_back(static_cast<uint8_t>(i * 11));
  auto png = EncodePNG(img);
  ASSERT_TRUE(png.ok()) << png.error().text();
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png->data(), png->size());
  std::vector<uint8_t> out(img.px.size());
  ASSERT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(ihdr.width, 3u);
  EXPECT_EQ(ihdr.height, 2u);
  EXPECT_EQ(out, img.px);
}

TEST(EncodePNG, RefusesInconsistentSizes) {
  // The cases are an empty picture, 15 bytes where 2×2 needs 16, and a negative width.
  const Rgba cases[] = {
      {0, 0, {}},
      {2, 2, std::vector<uint8_t>(15)},
      {-1, 4, std::vector<uint8_t>(16)},
  };
  for (const Rgba& c : cases) EXPECT_FALSE(EncodePNG(c).ok()) << c.width << "x" << c.height;
}

}  // namespace
}  // namespace qmh::ui
