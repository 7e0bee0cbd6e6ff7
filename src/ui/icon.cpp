/*
 * Rasterises the application icon into RGBA pixels. A vertical blue gradient fills a rounded
 * square, then a white roof chevron, the house body, a band and a door are painted over it in that
 * order, each layer overwriting the one before. Icon encodes the result as PNG.
 */
#include "ui/icon.h"

#include <algorithm>
#include <cmath>

namespace qmh::ui {

Rgba IconRGBA(int n) {
  Rgba img;
  if (n <= 0) return img;
  img.width = img.height = n;
  img.px.assign(static_cast<std::size_t>(n) * n * 4, 0);
  const double s = n;
  const double r = 0.28 * s;
  auto inside = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    // Distance from the nearest point of the inner square inset by r. For n=32, r=8.96, so pixel
    // (2,2) lies 9.84 away and stays clear, while (3,3) lies 8.43 away and is painted.
    double dx = x - std::clamp<double>(x, r, s - r);
    double dy = y - std::clamp<double>(y, r, s - r);
    return std::sqrt(dx * dx + dy * dy) <= r;
  };
  auto paint = [&](int x, int y, uint8_t red, uint8_t green, uint8_t blue) {
    if (!inside(x, y)) return;
    uint8_t* p = img.at(x, y);
    p[0] = red, p[1] = green, p[2] = blue, p[3] = 255;
  };
  for (int y = 0; y < n; ++y) {
    const double t = y / s;
    for (int x = 0; x < n; ++x) {
      paint(x, y, static_cast<uint8_t>(47 - 20 * t), static_cast<uint8_t>(123 - 38 * t),
            static_cast<uint8_t>(246 - 50 * t));
    }
  }
  for (int x = 0; x < n; ++x) {
    const double f = (x - 0.5 * s) / r;
    if (f < -1 || f > 1) continue;
    const double c = 0.46 * s - (1 - std::abs(f)) * 0.18 * s;
    // Thickness spans about ±0.04n around c, truncated toward zero. At the centre column for n=32,
    // c=8.96 and the offsets -1.28, -0.28 and 0.72 turn rows 7 to 9 white.
    for (double g = -0.04 * s; g <= 0.04 * s; g += 1) paint(x, static_cast<int>(c + g), 255, 255, 255);
  }
  auto rect = [&](int y0, int y1, int x0, int x1, uint8_t red, uint8_t green, uint8_t blue) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) paint(x, y, red, green, blue);
    }
  };
  auto fl = [&](double k) { return static_cast<int>(std::floor(k * s)); };
  rect(fl(0.48), fl(0.74), fl(0.3), fl(0.7), 255, 255, 255);
  rect(fl(0.56), fl(0.56) + fl(0.03) + 1, fl(0.3), fl(0.7), 191, 212, 255);
  rect(fl(0.62), fl(0.7), fl(0.44), fl(0.56), 47, 123, 246);
  return img;
}

core::Result<std::vector<uint8_t>> Icon(int n) {
  // Non-positive sizes fail here, whereas IconRGBA would return an empty image.
  if (n <= 0) return core::Error::New("ikona: zły rozmiar");
  return EncodePNG(IconRGBA(n));
}

}  // namespace qmh::ui
