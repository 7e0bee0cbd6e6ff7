/*
 * Holds the pixel steps between decode and encode. TargetSize picks the box-fitted size and
 * Premultiply converts straight alpha. Scale resamples with fixed-point bilinear taps that Taps
 * precomputes per column and per row. Orient remaps pixels for EXIF orientations. Scale and Orient
 * write into fresh images from Alloc, so an allocation failure comes back as an error.
 */
#include "thumb/image.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "thumb/thumb.h"

namespace qmh::thumb {

core::Result<Image> Image::Alloc(Size size) {
  if (size.width <= 0 || size.height <= 0) return core::Error::New("image: empty size");
  // The product is taken in 64 bits, where two int sides cannot overflow, before it is compared
  // with kMaxPixels.
  if (static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) > kMaxPixels) {
    return core::Error::New("image: over the pixel limit");
  }
  const std::size_t bytes = static_cast<std::size_t>(size.width) * 4 * static_cast<std::size_t>(size.height);
  auto* px = static_cast<uint8_t*>(std::malloc(bytes));
  if (px == nullptr) return core::Error::New("image: out of memory");
  return Adopt(size, px, std::free);
}

Image Image::Adopt(Size size, uint8_t* px, void (*release)(void*)) {
  Image img;
  img.size_ = size;
  img.px_ = std::unique_ptr<uint8_t, PixelRelease>(px, PixelRelease{release});
  return img;
}

Size TargetSize(Size src, int side) {
  if (src.width <= side && src.height <= side) return src;
  const int64_t w = src.width, h = src.height;
  Size to;
  if (w < h) {
    // The 64-bit products keep w * side from overflowing. For example, 3000 x 4000 into 256 gives
    // 3000*256/4000 = 192 by 256, and a square takes the else branch.
    to = {static_cast<int>(w * side / h), side};
  } else {
    to = {side, static_cast<int>(h * side / w)};
  }
  // Thin images truncate to 0 on the short side: 10000 x 1 gives 256/10000 = 0, which is raised to
  // 1.
  if (to.width < 1) to.width = 1;
  if (to.height < 1) to.height = 1;
  return to;
}

void Premultiply(Image& img) {
  uint8_t* p = img.data();
  const std::size_t n = static_cast<std::size_t>(img.width()) * static_cast<std::size_t>(img.height());
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    // This rounds to nearest: a channel of 200 at alpha 51 gives (10200 + 127) / 255 = 40. Opaque
    // pixels were skipped above since they stay unchanged.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
  }
}

namespace {

// Where one output column (or row) samples the source: two neighbours and the weight of
// the second, in 256ths.
struct Tap {
  int i0 = 0;
  int i1 = 0;
  uint32_t w = 0;
};

// Output pixel centres mapped onto source pixel centres, in fixed point.
std::vector<Tap> Taps(int srcN, int dstN) {
  std::vector<Tap> taps(static_cast<std::size_t>(dstN));
  for (int d = 0; d < dstN; ++d) {
    // pos = ((d + 0.5) * srcN / dstN - 0.5) * 256. For 4 -> 2, d = 0 gives 128, halfway between
    // pixels 0 and 1, and d = 1 gives 640, halfway between 2 and 3.
    const int64_t pos = (int64_t{2} * d + 1) * srcN * 256 / (int64_t{2} * dstN) - 128;
    Tap& t = taps[static_cast<std::size_t>(d)];
    if (pos < 0) continue;  // before the first centre: the edge pixel alone
    t.i0 = static_cast<int>(pos >> 8);
    t.i1 = t.i0 + 1;
    t.w = static_cast<uint32_t>(pos & 255);
    // Past the last centre both taps clamp to the last pixel with zero weight, so i1 stays inside
    // the row.
    if (t.i1 >= srcN) t = {srcN - 1, srcN - 1, 0};
  }
  return taps;
}

}  // namespace

core::Result<Image> Scale(const Image& src, Size to) {
  auto out = Image::Alloc(to);
  if (!out.ok()) return out.error();
  Image& dst = *out;
  if (src.size() == to) {
    std::memcpy(dst.data(), src.data(), src.stride() * static_cast<std::size_t>(src.height()));
    return out;
  }
  const std::vector<Tap> xs = Taps(src.width(), to.width);
  const std::vector<Tap> ys = Taps(src.height(), to.height);
  for (int y = 0; y < to.height; ++y) {
    const Tap& ty = ys[static_cast<std::size_t>(y)];
    const uint8_t* r0 = src.row(ty.i0);
    const uint8_t* r1 = src.row(ty.i1);
    const uint32_t wy1 = ty.w, wy0 = 256 - ty.w;
    uint8_t* o = dst.row(y);
    for (const Tap& tx : xs) {
      const uint8_t* a = r0 + tx.i0 * 4;
      const uint8_t* b = r0 + tx.i1 * 4;
      const uint8_t* c = r1 + tx.i0 * 4;
      const uint8_t* d = r1 + tx.i1 * 4;
      const uint32_t wx1 = tx.w, wx0 = 256 - tx.w;
      for (int k = 0; k < 4; ++k) {
        const uint32_t top = a[k] * wx0 + b[k] * wx1;
        const uint32_t bottom = c[k] * wx0 + d[k] * wx1;
        // Each axis's weights sum to 256, so the total tops out at 255 * 65536 and fits in 32
        // bits. Adding 32768 makes the >> 16 round to nearest.
        o[k] = static_cast<uint8_t>((top * wy0 + bottom * wy1 + 32768) >> 16);
      }
      o += 4;
    }
  }
  return out;
}

core::Result<Image> Orient(Image img, int orientation) {
  if (orientation < 2 || orientation > 8) return img;
  const int w = img.width(), h = img.height();
  // Orientations 5..8 turn the image a quarter, so width and height swap.
  const bool swap = orientation >= 5;
  auto out = Image::Alloc(swap ? Size{h, w} : Size{w, h});
  if (!out.ok()) return out.error();
  Image& dst = *out;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = img.row(y);
    for (int x = 0; x < w; ++x, s += 4) {
      int dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;
        case 4: dy = h - 1 - y; break;
        case 5: dx = y; dy = x; break;
        case 6: dx = h - 1 - y; dy = x; break;
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;
        case 8: dx = y; dy = w - 1 - x; break;
      }
      // For orientation 6 on a 3 x 2 image, source (0,0) lands at (1,0), the top right of the 2 x
      // 3 result.
      std::memcpy(dst.row(dy) + static_cast<std::size_t>(dx) * 4, s, 4);
    }
  }
  return out;
}

}  // namespace qmh::thumb
