// Pixels in memory and the steps between decoding and encoding: the target size,
// scaling and turning upright. Pixels are 8-bit RGBA with the colour already multiplied
// by alpha, so dropping alpha at the end shows transparent parts as black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.h"

namespace qmh::thumb {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Frees pixels with the function of whoever allocated them.
struct PixelRelease {
  void (*fn)(void*) = nullptr;
  void operator()(uint8_t* p) const { fn(p); }
};

class Image {
 public:
  Image() = default;
  // Uninitialised pixels; an error rather than an exception when the memory is not there
  // or the size is empty or beyond the pixel limit.
  static core::Result<Image> Alloc(Size size);
  // Takes over pixels a decoder allocated, released with `release` (for example
  // stbi_image_free), so they need not be copied.
  static Image Adopt(Size size, uint8_t* px, void (*release)(void*));

  int width() const { return size_.width; }
  int height() const { return size_.height; }
  Size size() const { return size_; }
  std::size_t stride() const { return static_cast<std::size_t>(size_.width) * 4; }
  uint8_t* row(int y) { return px_.get() + stride() * static_cast<std::size_t>(y); }
  const uint8_t* row(int y) const { return px_.get() + stride() * static_cast<std::size_t>(y); }
  uint8_t* data() { return px_.get(); }
  const uint8_t* data() const { return px_.get(); }

 private:
  Size size_;
  std::unique_ptr<uint8_t, PixelRelease> px_;
};

// The thumbnail's size for an image of `src` pixels in a box of `side`: unchanged when it
// fits, else the longer side becomes `side` and the other shrinks in proportion (integer
// division, at least 1).
Size TargetSize(Size src, int side);

// Multiplies colour by alpha in place (decoders that give straight alpha call this).
void Premultiply(Image& img);

// A new image of `to` pixels sampled from `src` with a bilinear filter (each pixel from
// the 2 x 2 source pixels around its centre, no wider averaging). Same size: a copy.
core::Result<Image> Scale(const Image& src, Size to);

// Turns an image upright for EXIF orientation 2..8; other values return it unchanged.
core::Result<Image> Orient(Image img, int orientation);

}  // namespace qmh::thumb
