#include "thumb/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qmh::thumb {

namespace {

// The source index whose centre is nearest the centre of output index i.
int SourceOf(int64_t i, int64_t srcN, int64_t outN) { return static_cast<int>((2 * i + 1) * srcN / (2 * outN)); }

}  // namespace

Size SampledSize(Size full, Size cover) {
  const uint64_t pixels = static_cast<uint64_t>(full.width) * static_cast<uint64_t>(full.height);
  if (pixels <= kMaxDecodedPixels) return full;
  const double r = std::sqrt(static_cast<double>(kMaxDecodedPixels) / static_cast<double>(pixels));
  auto side = [r](int n, int atLeast) {
    const int s = std::max(atLeast, static_cast<int>(static_cast<double>(n) * r));
    return std::clamp(s, 1, n);
  };
  return {side(full.width, cover.width), side(full.height, cover.height)};
}

core::Result<RowSampler> RowSampler::New(Size full, Size out) {
  if (out.width > full.width || out.height > full.height || out.width <= 0 || out.height <= 0) {
    return core::Error::New("sampler: output larger than its source");
  }
  auto img = Image::Alloc(out);
  if (!img.ok()) return img.error();
  std::memset(img->data(), 0, img->stride() * static_cast<std::size_t>(out.height));
  std::vector<int> cols(static_cast<std::size_t>(out.width));
  for (int i = 0; i < out.width; ++i) cols[static_cast<std::size_t>(i)] = SourceOf(i, full.width, out.width);
  return RowSampler(full, std::move(img).value(), std::move(cols));
}

RowSampler::RowSampler(Size full, Image img, std::vector<int> cols)
    : full_(full), img_(std::move(img)), cols_(std::move(cols)) {}

// Output rows map to strictly increasing source rows (there are no more of them), so
// at most one output row takes a given source row; it is one of the neighbours of the
// proportional guess.
int RowSampler::outRow(int y) const {
  if (y < 0 || y >= full_.height) return -1;
  const int64_t outN = img_.height();
  const int64_t guess = static_cast<int64_t>(y) * outN / full_.height;
  for (int64_t j = std::max<int64_t>(0, guess - 1); j <= std::min(outN - 1, guess + 1); ++j) {
    if (SourceOf(j, full_.height, outN) == y) return static_cast<int>(j);
  }
  return -1;
}

void RowSampler::Put(int y, const uint8_t* rgba, int x0, int dx) {
  const int j = outRow(y);
  if (j < 0) return;
  uint8_t* o = img_.row(j);
  if (x0 == 0 && dx == 1 && img_.width() == full_.width) {
    std::memcpy(o, rgba, img_.stride());
    return;
  }
  for (const int sx : cols_) {
    if (sx >= x0 && (sx - x0) % dx == 0) std::memcpy(o, rgba + static_cast<std::size_t>(sx) * 4, 4);
    o += 4;
  }
}

}  // namespace qmh::thumb
