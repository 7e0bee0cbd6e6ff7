// Test pictures: small images encoded in every format with the same libraries the
// decoders use, EXIF blocks, and a JPEG decoder to look at thumbnails.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/base64.h"

namespace qmh::thumb::testimg {

using core::Bytes;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kBlack{0, 0, 0, 255};

struct Pixels {
  int w = 0, h = 0;
  std::vector<Rgba> px;
  Rgba at(int x, int y) const { return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]; }
};

Pixels Fill(int w, int h, const std::function<Rgba(int x, int y)>& f);
inline Pixels Solid(int w, int h, Rgba c) {
  return Fill(w, h, [c](int, int) { return c; });
}
// Red in the top-left quadrant, blue elsewhere: tells all eight orientations apart
// together with the output's width and height.
Pixels Quadrant(int w, int h);
// Repeatable pseudo-random colours (data that compresses badly).
Pixels Noise(int w, int h, uint32_t seed = 1);

struct JpegOpts {
  int quality = 90;
  Bytes app1;  // written as an APP1 segment when not empty
  bool progressive = false;
  bool coefficientScans = false;  // progressive, one scan per AC coefficient and component (190 scans)
  bool gray = false;
  bool cmyk = false;  // Adobe (inverted) CMYK
  bool fullChroma = false;  // no chroma subsampling (three full-size components)
};
Bytes JpegOf(const Pixels& p, const JpegOpts& o = {});
Bytes PngOf(const Pixels& p, bool interlaced = false);
struct GifOpts {
  int screenW = 0, screenH = 0;  // 0: the frame's size
  int left = 0, top = 0;
  bool interlace = false;
};
// Alpha below 128 becomes the transparent index.
Bytes GifOf(const Pixels& p, const GifOpts& o = {});
// 24 bits (alpha dropped) or 32 bits (alpha kept); bottom-up rows unless topDown.
Bytes BmpOf(const Pixels& p, int bits = 24, bool topDown = false);
Bytes WebpOf(const Pixels& p, bool lossless = true);

// Large pictures of Quadrant() encoded a row at a time, never held whole: a baseline
// JPEG and a PNG.
Bytes LargeJpegOf(int w, int h);
Bytes LargePngOf(int w, int h);

// Hostile files: small, their headers declaring pictures near the pixel limits.
// Progressive JPEGs of `side` x `side` (CMYK, or YCbCr without subsampling) with almost
// no data.
Bytes ProgressiveJpegBomb(int side, bool cmyk);
// An 8-bit BMP header and palette declaring w x h; the rows (w x h bytes, padded) are
// not included: a file of that size is mostly a hole.
Bytes BmpHeader8(int w, int h);
// A GIF with a 1 x 1 red frame at the top left of a w x h screen.
Bytes GifScreenBomb(int w, int h);

// A TIFF structure whose first directory holds these (tag, SHORT value) entries.
Bytes Tiff(bool little, const std::vector<std::pair<uint16_t, uint16_t>>& entries);
// "Exif\0\0" + a TIFF structure with the orientation entry.
Bytes ExifApp1(int orientation, bool little = false);

// Header edits for size-limit tests.
void SetJpegSize(Bytes& jpeg, int w, int h);
void SetPngSize(Bytes& png, uint32_t w, uint32_t h);  // fixes the IHDR checksum
void SetGifScreen(Bytes& gif, int w, int h);
void SetBmpSize(Bytes& bmp, int32_t w, int32_t h);
void SetWebpLosslessSize(Bytes& webp, int w, int h);

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  Rgba at(int x, int y) const;
};
Decoded DecodeJpeg(const Bytes& jpeg);

// True when every channel is within `tol` of the expected one.
bool Near(Rgba got, Rgba want, int tol = 40);

}  // namespace qmh::thumb::testimg
