// PNG encoding of the tray's own pictures (icon, pairing code).
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace qmh::ui {

// An 8-bit RGBA picture, rows top to bottom, 4 bytes a pixel.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;
  uint8_t* at(int x, int y) { return &px[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &px[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

core::Result<std::vector<uint8_t>> EncodePNG(const Rgba& img);

}  // namespace qmh::ui
