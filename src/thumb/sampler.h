// Decoding a large picture into a smaller image row by row: each source row is offered
// as it is decoded and only the rows and columns the smaller image needs are kept
// (nearest neighbour), so a decoder never holds the whole picture. Pictures within the
// budget are kept whole, pixel for pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "thumb/image.h"

namespace qmh::thumb {

// Pixels a decoder may hand on: the thumbnail's box at its largest is 2048 x 2048, so
// this leaves room to scale down from a little more than the box.
inline constexpr uint64_t kMaxDecodedPixels = 6000000;

// The size a `full` picture is decoded to for a thumbnail of `cover`: `full` itself
// within kMaxDecodedPixels, else scaled down in proportion to about that many pixels,
// but never below `cover` on either side.
Size SampledSize(Size full, Size cover);

class RowSampler {
 public:
  // An image of `out` pixels (see SampledSize) sampled from rows of `full` pixels,
  // transparent black until rows arrive.
  static core::Result<RowSampler> New(Size full, Size out);

  // Whether source row y lands in the image (so the caller can skip converting it).
  bool Wants(int y) const { return outRow(y) >= 0; }
  // Takes source row y, given as full.width RGBA pixels. Of the row only the columns
  // x0, x0 + dx, x0 + 2 dx, ... are taken (an interlaced pass fills only those).
  void Put(int y, const uint8_t* rgba, int x0 = 0, int dx = 1);
  Image& image() { return img_; }
  Image Take() { return std::move(img_); }

 private:
  RowSampler(Size full, Image img, std::vector<int> cols);
  int outRow(int y) const;

  Size full_;
  Image img_;
  std::vector<int> cols_;  // the source column of each output column
};

}  // namespace qmh::thumb
