/*
 * Tests thumbnailing end to end. Images are built and encoded by testimg and go through MakeThumb
 * from a MemorySource, and the JPEG that comes back is decoded again to check its size and sampled
 * colours. The cases cover the box rule, each format's variants, EXIF orientations, transparency
 * and GIF frame placement. Others cover size limits declared in headers, the file-size limit,
 * truncated or unknown input, and JPEG DCT scaling, and a few read real files through FdSource.
 */
#include "thumb/thumb.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "thumb/testimg.h"

namespace qmh::thumb {
namespace {

using namespace testimg;

enum class Fmt { kJpeg, kPng, kGif, kBmp, kWebp };

const char* Name(Fmt f) {
  switch (f) {
    case Fmt::kJpeg: return "jpeg";
    case Fmt::kPng: return "png";
    case Fmt::kGif: return "gif";
    case Fmt::kBmp: return "bmp";
    case Fmt::kWebp: return "webp";
  }
  return "?";
}

constexpr Fmt kAllFormats[] = {Fmt::kJpeg, Fmt::kPng, Fmt::kGif, Fmt::kBmp, Fmt::kWebp};

// JPEG, PNG and lossless WebP use their defaults; BMP is written at 32 bits so that alpha survives
// for the transparency test.
Bytes Encode(Fmt f, const Pixels& p) {
  switch (f) {
    case Fmt::kJpeg: return JpegOf(p);
    case Fmt::kPng: return PngOf(p);
    case Fmt::kGif: return GifOf(p);
    case Fmt::kBmp: return BmpOf(p, 32);
    case Fmt::kWebp: return WebpOf(p);
  }
  return {};
}

core::Result<Bytes> Thumb(const Bytes& file, int side, const Options& opts = {}) {
  MemorySource src(file);
  return MakeThumb(src, side, opts);
}

// A thumbnail that must succeed, decoded for inspection.
Decoded GoodThumb(const Bytes& file, int side, const Options& opts = {}) {
  // On failure it returns an empty Decoded with width 0, which the callers' size checks then
  // report. The two bytes checked are the JPEG SOI marker.
  auto t = Thumb(file, side, opts);
  EXPECT_TRUE(t.ok()) << t.error().text();
  if (!t.ok()) return {};
  EXPECT_GE(t->size(), 3u);
  EXPECT_EQ((*t)[0], 0xFF);
  EXPECT_EQ((*t)[1], 0xD8);
  return DecodeJpeg(*t);
}

TEST(BoxSide, ClampsTheRequestedLength) {
  struct Case {
    int64_t len;
    int want;
  };
  // INT64_MIN and INT64_MAX check that the clamp works on the 64-bit input before any narrowing.
  const Case cases[] = {{0, 256},    {-1, 256},   {INT64_MIN, 256}, {1, 1},       {100, 100},
                        {2048, 2048}, {2049, 2048}, {5000, 2048},     {INT64_MAX, 2048}};
  for (const Case& c : cases) EXPECT_EQ(BoxSide(c.len), c.want) << c.len;
}

TEST(MakeThumb, EveryFormatGivesAJpegOfTheRuleSize) {
  struct Case {
    const char* name;
    int w, h, side;
    int wantW, wantH;
  };
  // The longer side goes to the box and the shorter scales with it, rounding down: 300 x 200 into
  // 100 gives 66.67, taken as 66. With side 0 the default 256 applies, so 600 x 300 gives 256 x
  // 128.
  const Case cases[] = {
      {"landscape shrinks to the box", 300, 200, 100, 100, 66},
      {"portrait shrinks to the box", 200, 300, 100, 66, 100},
      {"small image is not enlarged", 100, 50, 256, 100, 50},
      {"side 0 means 256", 600, 300, 0, 256, 128},
      {"long thin row", 2000, 1, 256, 256, 1},
      {"tall thin column", 1, 2000, 256, 1, 256},
  };
  for (Fmt f : kAllFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << Name(f) << ": " << c.name);
      // A solid colour, so the centre pixel must survive every codec to within 12 per channel.
      const Bytes file = Encode(f, Solid(c.w, c.h, Rgba{200, 40, 90, 255}));
      const Decoded d = GoodThumb(file, c.side);
      EXPECT_EQ(d.w, c.wantW);
      EXPECT_EQ(d.h, c.wantH);
      if (d.w > 0) {
        EXPECT_TRUE(Near(d.at(d.w / 2, d.h / 2), Rgba{200, 40, 90, 255}, 12));
      }
    }
  }
}

TEST(MakeThumb, FormatVariantsDecodeInTheRightColours) {
  struct Case {
    const char* name;
    std::function<Bytes(const Pixels&)> encode;
  };
  const Case cases[] = {
      {"progressive jpeg", [](const Pixels& p) { return JpegOf(p, {.progressive = true}); }},
      {"adobe cmyk jpeg", [](const Pixels& p) { return JpegOf(p, {.cmyk = true}); }},
      {"24-bit bmp", [](const Pixels& p) { return BmpOf(p, 24); }},
      {"top-down bmp", [](const Pixels& p) { return BmpOf(p, 32, true); }},
      {"lossy webp", [](const Pixels& p) { return WebpOf(p, false); }},
      {"interlaced gif", [](const Pixels& p) { return GifOf(p, {.interlace = true}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Side 0 means 256, which is larger than 64 x 48, so nothing is scaled and positions match the
    // source. (4, 4) lies in the red quadrant; (60, 4) and (4, 44) do not.
    const Decoded d = GoodThumb(c.encode(Quadrant(64, 48)), 0);
    ASSERT_EQ(d.w, 64);
    ASSERT_EQ(d.h, 48);
    EXPECT_TRUE(Near(d.at(4, 4), kRed));
    EXPECT_TRUE(Near(d.at(60, 4), kBlue));
    EXPECT_TRUE(Near(d.at(4, 44), kBlue));
  }
  const Decoded gray = GoodThumb(JpegOf(Solid(40, 30, Rgba{90, 90, 90, 255}), {.gray = true}), 0);
  EXPECT_EQ(gray.w, 40);
  EXPECT_TRUE(Near(gray.at(20, 15), Rgba{90, 90, 90, 255}, 6));
}

TEST(MakeThumb, ExifOrientationTurnsTheThumbnailUpright) {
  // Red top-left quadrant of a 64 x 32 picture; where it ends up, and the output's shape,
  // tell every orientation apart.
  enum Corner { kTopLeft, kTopRight, kBottomRight, kBottomLeft };
  struct Case {
    int o;
    int w, h;
    Corner red;
  };
  // Orientations 5 to 8 swap width and height: 6, for example, puts the red top-left quadrant at
  // the top right of a 32 x 64 result.
  const Case cases[] = {
      {1, 64, 32, kTopLeft},    {2, 64, 32, kTopRight},   {3, 64, 32, kBottomRight}, {4, 64, 32, kBottomLeft},
      {5, 32, 64, kTopLeft},    {6, 32, 64, kTopRight},   {7, 32, 64, kBottomRight}, {8, 32, 64, kBottomLeft},
  };
  for (bool little : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "orientation " << c.o << (little ? " II" : " MM"));
      const Decoded d = GoodThumb(JpegOf(Quadrant(64, 32), {.app1 = ExifApp1(c.o, little)}), 256);
      ASSERT_EQ(d.w, c.w);
      ASSERT_EQ(d.h, c.h);
      // Samples 3 pixels inside each corner, away from the edges. The corners are listed clockwise
      // from the top left, matching the Corner order.
      const int l = 3, r = d.w - 4, t = 3, b = d.h - 4;
      const std::pair<int, int> corners[] = {{l, t}, {r, t}, {r, b}, {l, b}};
      for (int k = 0; k < 4; ++k) {
        const Rgba want = k == c.red ? kRed : kBlue;
        EXPECT_TRUE(Near(d.at(corners[k].first, corners[k].second), want)) << "corner " << k;
      }
    }
  }
}

TEST(MakeThumb, TwelveMegapixelPhotoTurnedOnItsSide) {
  // 4000 x 3000 is 12 million pixels, under the JPEG limit. The default 256 box gives 256 x 192,
  // and orientation 6 turns that to 192 x 256.
  const Bytes plain = JpegOf(Solid(4000, 3000, kWhite), {.quality = 50});
  const Decoded a = GoodThumb(plain, 0);
  EXPECT_EQ(a.w, 256);
  EXPECT_EQ(a.h, 192);
  const Decoded b = GoodThumb(JpegOf(Solid(4000, 3000, kWhite), {.quality = 50, .app1 = ExifApp1(6)}), 0);
  EXPECT_EQ(b.w, 192);
  EXPECT_EQ(b.h, 256);
}

TEST(MakeThumb, TransparencyBecomesBlack) {
  // Left half fully transparent white, right half half-transparent white.
  const Pixels p = Fill(32, 16, [](int x, int) { return x < 16 ? Rgba{255, 255, 255, 0} : Rgba{255, 255, 255, 128}; });
  struct Case {
    Fmt f;
    bool partial;  // keeps partial alpha (GIF has only on or off)
  };
  // Transparent pixels come out as if laid over black: alpha 0 gives black, and white at alpha 128
  // gives about 128 grey. In GIF, alpha 128 is not below 128, so the right half stays opaque
  // white, which is why it goes unchecked.
  const Case cases[] = {{Fmt::kPng, true}, {Fmt::kBmp, true}, {Fmt::kWebp, true}, {Fmt::kGif, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.f));
    const Decoded d = GoodThumb(Encode(c.f, p), 0);
    ASSERT_EQ(d.w, 32);
    EXPECT_TRUE(Near(d.at(4, 8), kBlack, 8));
    if (c.partial) {
      EXPECT_TRUE(Near(d.at(28, 8), Rgba{128, 128, 128, 255}, 8));
    }
  }
}

TEST(MakeThumb, GifFrameIsPlacedOnItsScreen) {
  // A 10 x 10 frame at (30, 10) fills the bottom-right corner of the 40 x 20 screen; the rest of
  // the screen is black.
  const Bytes gif = GifOf(Solid(10, 10, kRed), {.screenW = 40, .screenH = 20, .left = 30, .top = 10});
  const Decoded d = GoodThumb(gif, 0);
  ASSERT_EQ(d.w, 40);
  ASSERT_EQ(d.h, 20);
  EXPECT_TRUE(Near(d.at(35, 15), kRed));
  EXPECT_TRUE(Near(d.at(5, 5), kBlack, 8));  // outside the frame

  // Left 35 plus width 10 runs past the screen's width of 40, and such a frame is refused as a bad
  // image.
  Bytes outside = GifOf(Solid(10, 10, kRed), {.screenW = 40, .screenH = 20, .left = 35, .top = 0});
  auto t = Thumb(outside, 0);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(kBadImage));
}

TEST(MakeThumb, PixelLimitRefusedFromTheHeader) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const core::Error* want;  // nullptr: a thumbnail is made
  };
  // The two progressive bombs at 6324 x 6324 are about 40 million pixels, under both pixel limits.
  // They are still expected to fail with kTooManyPixels, from the memory budget for progressive
  // decoding.
  const Case cases[] = {
      {"png 20000 x 20000 of a few bytes",
       [] {
         Bytes b = PngOf(Solid(8, 8, kRed));
         // A valid 8 x 8 PNG whose IHDR now claims 400 million pixels, far over kMaxPixels.
         SetPngSize(b, 20000, 20000);
         return b;
       },
       &kTooManyPixels},
      {"png 40000001 x 1",
       [] {
         Bytes b = PngOf(Solid(8, 8, kRed));
         SetPngSize(b, 40000001, 1);
         return b;
       },
       &kTooManyPixels},
      {"png 65536 x 2 (a row too long)",
       [] {
         Bytes b = PngOf(Solid(8, 8, kRed));
         // 65536 is one over kMaxSidePixels, although the image is only 131072 pixels.
         SetPngSize(b, 65536, 2);
         return b;
       },
       &kTooManyPixels},
      {"jpeg 8000 x 5001 (JPEGs are decoded scaled down)",
       [] {
         Bytes b = JpegOf(Solid(16, 16, kRed));
         // 40008000 pixels is just over kMaxPixels but within the JPEG limit, so a thumbnail is
         // expected.
         SetJpegSize(b, 8000, 5001);
         return b;
       },
       nullptr},
      {"jpeg 16000 x 10000 (exactly the JPEG limit)",
       [] {
         Bytes b = JpegOf(Solid(16, 16, kRed));
         // 160000000 is exactly kMaxJpegPixels and passes; the next case adds one row of 16000 and
         // is refused.
         SetJpegSize(b, 16000, 10000);
         return b;
       },
       nullptr},
      {"jpeg 16000 x 10001",
       [] {
         Bytes b = JpegOf(Solid(16, 16, kRed));
         SetJpegSize(b, 16000, 10001);
         return b;
       },
       &kTooManyPixels},
      {"progressive cmyk jpeg 6324 x 6324", [] { return ProgressiveJpegBomb(6324, true); }, &kTooManyPixels},
      {"progressive jpeg 6324 x 6324 without chroma subsampling", [] { return ProgressiveJpegBomb(6324, false); },
       &kTooManyPixels},
      {"progressive jpeg 4000 x 2600 (coefficients within the budget)",
       [] { return JpegOf(Quadrant(4000, 2600), {.progressive = true}); }, nullptr},
      {"bmp 16 bits 3000 x 3000 (decoded only whole)",
       [] {
         Bytes b = BmpOf(Solid(8, 8, kRed));
         SetBmpSize(b, 3000, 3000);
         // Byte 28 is the bits-per-pixel field. The file is padded to the full 54 + 3000 x 3000 x
         // 2 bytes, so the data is not short and only the size limit applies.
         b[28] = 16;
         b.resize(54 + 3000 * 3000 * 2);
         return b;
       },
       &kTooManyPixels},
      {"webp of more than 16 MiB",
       [] {
         Bytes b = WebpOf(Solid(8, 8, kRed));
         // One byte over 16 MiB is expected to give kTooBig even though kMaxFileSize is larger, so
         // WebP has a lower file limit of its own.
         b.resize(16 * 1024 * 1024 + 1);
         return b;
       },
       &kTooBig},
      {"jpeg 0 wide (libjpeg refuses it itself)",
       [] {
         Bytes b = JpegOf(Solid(16, 16, kRed));
         // libjpeg itself refuses a zero width, so it surfaces as kBadImage, not as a size error.
         SetJpegSize(b, 0, 16);
         return b;
       },
       &kBadImage},
      {"gif screen 0 x 0",
       [] {
         Bytes b = GifOf(Solid(8, 8, kRed));
         // A 0 x 0 screen fails the positive-size check.
         SetGifScreen(b, 0, 0);
         return b;
       },
       &kTooManyPixels},
      {"gif screen 60000 x 60000",
       [] {
         Bytes b = GifOf(Solid(8, 8, kRed));
         // Each side stays under 65535, but the product is 3.6 billion pixels.
         SetGifScreen(b, 60000, 60000);
         return b;
       },
       &kTooManyPixels},
      {"bmp 20000 x -20000",
       [] {
         Bytes b = BmpOf(Solid(8, 8, kRed));
         // The negative height is read as top-down rows, yet it still declares 400 million pixels.
         SetBmpSize(b, 20000, -20000);
         return b;
       },
       &kTooManyPixels},
      {"webp 16384 x 16384",
       [] {
         Bytes b = WebpOf(Solid(8, 8, kRed));
         // 16384 is the largest side a VP8L header can hold, and squared it is about 268 million
         // pixels.
         SetWebpLosslessSize(b, 16384, 16384);
         return b;
       },
       &kTooManyPixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null want expects success; otherwise the error must match the listed sentinel.
    auto t = Thumb(c.make(), 256);
    if (c.want == nullptr) {
      EXPECT_TRUE(t.ok()) << t.error().text();
    } else if (t.ok()) {
      ADD_FAILURE() << "a thumbnail was made";
    } else {
      EXPECT_TRUE(t.error().Is(*c.want)) << t.error().text();
    }
  }
}

// Reports a size it does not have; every read fails.
class HugeSource final : public Source {
 public:
  explicit HugeSource(uint64_t size) : size_(size) {}
  core::Result<std::size_t> ReadAt(uint64_t, std::span<uint8_t>) override {
    // Reads are counted so tests can show whether MakeThumb touched the file.
    ++reads;
    return core::Error::New("no data");
  }
  uint64_t Size() const override { return size_; }
  int reads = 0;

 private:
  uint64_t size_;
};

TEST(MakeThumb, FileSizeLimitRefusedUnread) {
  // One byte over the limit is refused with no read. At exactly the limit the size check passes,
  // and the first read fails with some other error.
  HugeSource over(kMaxFileSize + 1);
  auto t = MakeThumb(over, 256);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(kTooBig));
  EXPECT_EQ(over.reads, 0);

  HugeSource at(kMaxFileSize);
  t = MakeThumb(at, 256);
  ASSERT_FALSE(t.ok());
  EXPECT_FALSE(t.error().Is(kTooBig));
  EXPECT_GT(at.reads, 0);
}

TEST(MakeThumb, TruncatedFilesFailCleanly) {
  // Noise in 216 colours, so the GIF has a palette for it.
  Pixels p = Noise(64, 64);
  // Quantising to multiples of 51 leaves six levels per channel, at most 216 colours, which fits
  // in GIF's 255 opaque palette slots.
  for (Rgba& c : p.px) c = {static_cast<uint8_t>(c.r / 51 * 51), static_cast<uint8_t>(c.g / 51 * 51), static_cast<uint8_t>(c.b / 51 * 51), 255};
  for (Fmt f : kAllFormats) {
    const Bytes whole = Encode(f, p);
    for (double keep : {0.9, 0.5, 0.1}) {
      SCOPED_TRACE(testing::Message() << Name(f) << " cut to " << keep);
      // Keeps 90, 50 or 10 percent of the file, and every cut must fail as kBadImage.
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(whole.size()) * keep));
      auto t = Thumb(cut, 256);
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(t.error().Is(kBadImage)) << t.error().text();
    }
  }
  for (double keep : {0.8, 0.5}) {
    SCOPED_TRACE(testing::Message() << "progressive jpeg cut to " << keep);
    const Bytes whole = JpegOf(p, {.progressive = true});
    auto t = Thumb(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(whole.size()) * keep)), 256);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(kBadImage)) << t.error().text();
  }
  // A JPEG without its end marker still has every row: kept.
  Bytes noEnd = JpegOf(p);
  // Drops the final two bytes, which are the EOI marker.
  noEnd.resize(noEnd.size() - 2);
  EXPECT_TRUE(Thumb(noEnd, 256).ok());
}

TEST(MakeThumb, OtherFormatsHaveNoThumbnail) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // "jpeg start alone" is one byte short of the three-byte signature, and the RIFF case has WAVE
  // where WEBPVP8 is expected.
  const Case cases[] = {
      {"empty", {}},
      {"heic", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}},
      {"tiff", {'I', 'I', 42, 0, 8, 0, 0, 0}},
      {"svg", {'<', 's', 'v', 'g', ' ', 'x', '>'}},
      {"jpeg start alone", {0xFF, 0xD8}},
      {"riff but not webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Thumb(c.bytes, 256);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(kUnknownFormat));
  }
  // Recognised by its leading bytes, then not decodable.
  for (const Bytes& b : {Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 2}, Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto t = Thumb(b, 256);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(kBadImage));
  }
}

TEST(MakeThumb, ProgressiveJpegWithTooManyScansRefused) {
  // One scan per AC coefficient and component gives 190 scans, which is expected to be refused,
  // with "scans" in the message.
  auto t = Thumb(JpegOf(Noise(32, 32), {.coefficientScans = true}), 256);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(kBadImage));
  EXPECT_NE(t.error().text().find("scans"), std::string::npos) << t.error().text();
}

TEST(MakeThumb, JpegDctScalingGivesTheSizeOfTheFullDecode) {
  // A gradient, so that differences between the two decoding paths show up in the pixels.
  const Bytes photo = JpegOf(Fill(1000, 700, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(x / 4), static_cast<uint8_t>(y / 3), static_cast<uint8_t>((x + y) / 8), 255};
  }));
  // 1000 / 8 = 125, so side 125 fits the 1/8 scale exactly and 126 needs a larger one; the other
  // sides span both ends of the range.
  for (int side : {1, 16, 100, 125, 126, 256, 333, 700, 999, 1000, 2048}) {
    SCOPED_TRACE(testing::Message() << "side " << side);
    const Decoded scaled = GoodThumb(photo, side);
    const Decoded full = GoodThumb(photo, side, {.jpegDctScaling = false});
    ASSERT_EQ(scaled.w, full.w);
    ASSERT_EQ(scaled.h, full.h);
    long diff = 0;
    for (std::size_t i = 0; i < scaled.rgb.size(); ++i) diff += std::abs(scaled.rgb[i] - full.rgb[i]);
    // The mean absolute difference per byte must stay below 6.
    EXPECT_LT(static_cast<double>(diff) / static_cast<double>(scaled.rgb.size()), 6.0);
  }
}

// The fuzzing seeds, written by another encoder (ImageMagick), in variants ours do not
// make: palette and 16-bit PNGs, 4-bit BMPs, lossy WebP with alpha, EXIF-turned JPEGs.
TEST(MakeThumb, SeedFilesFromAnotherEncoder) {
  struct Case {
    const char* file;
    int w, h;  // of the thumbnail, turned upright
  };
  const Case cases[] = {
      {"alpha.png", 8, 8},       {"argb32.bmp", 6, 4},     {"cmyk.jpg", 10, 6},        {"exif6.jpg", 8, 12},
      {"exif8-le.jpg", 8, 12},   {"gray.jpg", 10, 10},     {"gray16.png", 9, 7},       {"interlaced.png", 9, 9},
      {"lossless.webp", 8, 8},   {"lossy-alpha.webp", 8, 8}, {"lossy.webp", 8, 8},     {"palette.bmp", 8, 8},
      {"palette.png", 8, 8},     {"progressive.jpg", 24, 16}, {"rgb24.bmp", 7, 5},     {"tiny.gif", 8, 6},
      {"tiny.jpg", 12, 8},       {"transparent.gif", 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // QMH_SOURCE_DIR comes from the build, and the seed files are read from the source tree.
    const std::string path = std::string(QMH_SOURCE_DIR) + "/fuzz/corpus/thumb/" + c.file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FdSource src(fd);
    auto t = MakeThumb(src, 256);
    close(fd);
    ASSERT_TRUE(t.ok()) << t.error().text();
    const Decoded d = DecodeJpeg(*t);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
  }
}

TEST(MakeThumb, ReadsThroughAFileDescriptor) {
  char path[] = "/tmp/qmh-thumb-XXXXXX";
  // mkstemp replaces the XXXXXX in place and opens the file.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const Bytes png = PngOf(Quadrant(300, 100));
  ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  FdSource src(fd);
  auto t = MakeThumb(src, 150);
  close(fd);
  unlink(path);
  ASSERT_TRUE(t.ok()) << t.error().text();
  const Decoded d = DecodeJpeg(*t);
  // 300 x 100 into a box of 150 gives 150 x 50, with the red quadrant staying top-left.
  EXPECT_EQ(d.w, 150);
  EXPECT_EQ(d.h, 50);
  EXPECT_TRUE(Near(d.at(5, 5), kRed));
}

}  // namespace
}  // namespace qmh::thumb
