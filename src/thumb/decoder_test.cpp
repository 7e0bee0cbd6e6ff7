// The decoders on their own: pictures beyond the decoded-pixel budget come out sampled
// down to it (yet still covering the thumbnail), with their content in place.
#include "thumb/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "thumb/sampler.h"
#include "thumb/testimg.h"

namespace qmh::thumb {
namespace {

using namespace testimg;

// `head`, then zeros up to `size` bytes, none of them in memory: a sparse file.
class ZeroTailSource final : public Source {
 public:
  // The declared size can be far larger than the head it is given: a BMP header plus 40 MB of
  // pixel rows can be served while only the header's bytes are held.
  ZeroTailSource(Bytes head, uint64_t size) : head_(std::move(head)), size_(size) {}
  core::Result<std::size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    // A read at or past the end returns 0 bytes, which the BMP row reader reports as truncation.
    if (off >= size_) return std::size_t{0};
    // The buffer is zeroed first, then the part overlapping `head_` is copied over it; for
    // example, with a 1078-byte head, a 200-byte read at offset 1000 zeroes 200 bytes and copies
    // the head's last 78.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), size_ - off));
    std::memset(buf.data(), 0, n);
    if (off < head_.size()) {
      const std::size_t from = static_cast<std::size_t>(off);
      std::memcpy(buf.data(), head_.data() + from, std::min(n, head_.size() - from));
    }
    return n;
  }
  uint64_t Size() const override { return size_; }

 private:
  Bytes head_;
  uint64_t size_;
};

// Four bytes per pixel in R, G, B, A order, found through the image's row pointer.
Rgba At(const Image& img, int x, int y) {
  const uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

struct Probe {
  double fx, fy;  // where, as a fraction of the output size
  Rgba want;
};

TEST(Decoders, LargePicturesComeOutSampledWithTheirContent) {
  constexpr Rgba kClear{0, 0, 0, 0};
  // Red probes sit inside the top-left quadrant and blue ones in the other three, each kept away
  // from the borders between them so that sampling cannot blur them.
  const std::vector<Probe> quadrant = {{0.05, 0.05, kRed}, {0.45, 0.45, kRed}, {0.95, 0.05, kBlue},
                                       {0.05, 0.95, kBlue}, {0.95, 0.95, kBlue}};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Source>()> file;
    std::function<std::unique_ptr<Decoder>(Source&)> decoder;
    std::vector<Probe> probes;
  };
  auto memory = [](std::function<Bytes()> make) {
    return [make = std::move(make)]() -> std::unique_ptr<Source> {
      struct Held final : Source {
        // `bytes` is declared before `src`, so it is filled before the MemorySource over it is
        // built; swapping the two members would build `src` over an empty vector.
        explicit Held(Bytes b) : bytes(std::move(b)), src(bytes) {}
        core::Result<std::size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override { return src.ReadAt(off, buf); }
        uint64_t Size() const override { return src.Size(); }
        Bytes bytes;
        MemorySource src;
      };
      return std::make_unique<Held>(make());
    };
  };
  const auto jpeg = [](Source& s) { return NewJpegDecoder(s, false); };
  const auto png = [](Source& s) { return NewPngDecoder(s); };
  const auto gif = [](Source& s) { return NewGifDecoder(s); };
  const auto bmp = [](Source& s) { return NewBmpDecoder(s); };
  const auto webp = [](Source& s) { return NewWebpDecoder(s); };
  // The zero-row BMP has 14 + 40 + 1024 + 6324 × 6324 ≈ 40 MB of pixel data, beyond the
  // whole-decode limit, so it takes the row-by-row path; its rows are all palette index 0, which
  // the test expects to come out black.
  const Case cases[] = {
      {"png", memory([] { return PngOf(Quadrant(2600, 2600)); }), png, quadrant},
      {"interlaced png", memory([] { return PngOf(Quadrant(2600, 2600), true); }), png, quadrant},
      {"gif frame on a large screen",
       memory([] { return GifOf(Solid(1000, 1000, kRed), {.screenW = 6324, .screenH = 6324}); }), gif,
       {{0.01, 0.01, kRed}, {0.15, 0.15, kRed}, {0.5, 0.5, kClear}, {0.99, 0.99, kClear}}},
      {"bmp 24 bits", memory([] { return BmpOf(Quadrant(2600, 2600), 24); }), bmp, quadrant},
      {"bmp 32 bits top-down", memory([] { return BmpOf(Quadrant(2600, 2600), 32, true); }), bmp, quadrant},
      {"bmp 8 bits", memory([] {
         Bytes b = BmpHeader8(2600, 2600);
         // BMP rows run bottom-up, so file rows 1300 to 2599 form the image's top half.
         for (int row = 0; row < 2600; ++row) {  // bottom up: white where the top-left quadrant is
           for (int x = 0; x < 2600; ++x) b.push_back(row >= 1300 && x < 1300 ? 255 : 0);
         }
         return b;
       }),
       bmp,
       {{0.05, 0.05, kWhite}, {0.45, 0.45, kWhite}, {0.95, 0.05, kBlack}, {0.05, 0.95, kBlack}, {0.95, 0.95, kBlack}}},
      {"bmp 8 bits, 40 MB of zero rows",
       [] { return std::make_unique<ZeroTailSource>(BmpHeader8(6324, 6324), 14 + 40 + 1024 + 6324ull * 6324); }, bmp,
       {{0.5, 0.5, kBlack}}},
      {"webp", memory([] { return WebpOf(Quadrant(2600, 2600)); }), webp, quadrant},
      {"jpeg decoded without DCT scaling", memory([] { return JpegOf(Quadrant(3000, 2600)); }), jpeg, quadrant},
  };
  const Size cover{256, 256};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Source> src = c.file();
    std::unique_ptr<Decoder> dec = c.decoder(*src);
    // A returned error converts to true, so this asserts that the header was read without one.
    ASSERT_FALSE(dec->ReadHeader()) << "header";
    const Size full = dec->size();
    auto img = dec->Decode(cover);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->size(), SampledSize(full, cover));
    // Whatever the source size, the decoded buffer stays within the pixel budget while still
    // having the sampled size that covers `cover`.
    EXPECT_LE(static_cast<uint64_t>(img->width()) * static_cast<uint64_t>(img->height()), kMaxDecodedPixels);
    for (const Probe& p : c.probes) {
      const int x = static_cast<int>(p.fx * img->width()), y = static_cast<int>(p.fy * img->height());
      const Rgba got = At(*img, x, y);
      // Colour is checked with `Near`, and alpha separately within 40 levels.
      EXPECT_TRUE(Near(got, p.want) && std::abs(got.a - p.want.a) <= 40)
          << "at " << x << "," << y << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b) << " "
          << int(got.a);
    }
  }
}

// Pass by pass into place: the same pixels as a file that is not interlaced.
TEST(Decoders, InterlacedPngGivesThePlainOnesPixels) {
  const Pixels p = Noise(37, 23);
  Image want, got;
  for (bool interlaced : {false, true}) {
    const Bytes png = PngOf(p, interlaced);
    MemorySource src(png);
    std::unique_ptr<Decoder> dec = NewPngDecoder(src);
    ASSERT_FALSE(dec->ReadHeader());
    // The cover equals the full size, and both decodes go through the same call, so plain and
    // interlaced results must come out at the same size.
    auto img = dec->Decode({37, 23});
    ASSERT_TRUE(img.ok()) << img.error().text();
    (interlaced ? got : want) = std::move(img).value();
  }
  ASSERT_EQ(got.size(), want.size());
  // `stride() * 23` spans all 23 rows, padding included, so the two buffers must agree byte for
  // byte.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.stride() * 23), 0);
}

}  // namespace
}  // namespace qmh::thumb
