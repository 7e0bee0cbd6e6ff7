/*
 * Writes the icon set into a temporary folder and checks that each size's file is a PNG whose IHDR
 * width and height equal that size.
 */
#include "ui/iconset.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "core/testing.h"

namespace qmh::ui {
namespace {

// Reads four bytes starting at `at` as a big-endian number, which is how PNG stores its IHDR
// fields.
uint32_t BigEndian32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

TEST(IconSet, EverySizeIsAPNGOfThatSize) {
  core::testing::TempDir dir;
  ASSERT_FALSE(WriteIconSet(dir.path()));
  for (int n : kIconSizes) {
    const std::string file = fmt::format("{}/hicolor/{}x{}/apps/quillmere-home.png", dir.path(), n, n);
    const std::string png = core::testing::ReadFile(file);
    // The layout is an 8-byte signature, a 4-byte chunk length, "IHDR" at 12, width at 16 and
    // height at 20, so 24 bytes must be present.
    ASSERT_GE(png.size(), 24u) << file;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << file;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << file;
    EXPECT_EQ(BigEndian32(png, 16), static_cast<uint32_t>(n)) << file;
    EXPECT_EQ(BigEndian32(png, 20), static_cast<uint32_t>(n)) << file;
  }
}

}  // namespace
}  // namespace qmh::ui
