// PNG through libspng, read as a stream so that only the header is read before the size
// is checked, and decoded a row at a time.
#include <spng.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "thumb/decoder.h"
#include "thumb/reader.h"
#include "thumb/sampler.h"
#include "thumb/thumb.h"

namespace qmh::thumb {

namespace {

// Ancillary chunks (text, ICC profiles) are kept in memory by libspng: bounded one by one
// and together. Image data streams through and is not limited by these.
constexpr std::size_t kMaxChunkSize = 16u << 20;
constexpr std::size_t kMaxChunkCache = 16u << 20;
// Where the columns of each of the seven interlace passes start and how far apart they
// are; the last pass is every column, as in a file that is not interlaced.
constexpr int kAdam7XStart[] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kAdam7XStep[] = {8, 8, 4, 4, 2, 2, 1};

class PngDecoder final : public Decoder {
 public:
  explicit PngDecoder(Source& src) : reader_(src) {}
  ~PngDecoder() override { spng_ctx_free(ctx_); }

  core::Error ReadHeader() override {
    ctx_ = spng_ctx_new(0);
    if (ctx_ == nullptr) return BadImage("png: out of memory");
    int rc = spng_set_chunk_limits(ctx_, kMaxChunkSize, kMaxChunkCache);
    if (rc == 0) rc = spng_set_png_stream(ctx_, Read, &reader_);
    if (rc == 0) rc = spng_get_ihdr(ctx_, &ihdr_);
    if (rc != 0) return failure(rc);
    // libspng refuses sides above 2^31 - 1, so both fit an int.
    size_ = {static_cast<int>(ihdr_.width), static_cast<int>(ihdr_.height)};
    return {};
  }

  // Row by row (pass by pass for interlaced files), keeping what the sampler needs.
  core::Result<Image> Decode(Size cover) override {
    std::size_t len = 0;
    if (int rc = spng_decoded_image_size(ctx_, SPNG_FMT_RGBA8, &len); rc != 0) return failure(rc);
    if (len / 4 / static_cast<std::size_t>(size_.height) != static_cast<std::size_t>(size_.width)) {
      return BadImage("png: unexpected image size");
    }
    auto sampler = RowSampler::New(size_, SampledSize(size_, cover));
    if (!sampler.ok()) return sampler.error();
    const std::size_t rowLen = static_cast<std::size_t>(size_.width) * 4;
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[rowLen]);
    if (!row) return BadImage("png: out of memory");
    const int flags = SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE;
    if (int rc = spng_decode_image(ctx_, nullptr, 0, SPNG_FMT_RGBA8, flags); rc != 0) return failure(rc);
    const bool interlaced = ihdr_.interlace_method != SPNG_INTERLACE_NONE;
    for (int rc = 0; rc != SPNG_EOI;) {
      spng_row_info info{};
      if (rc = spng_get_row_info(ctx_, &info); rc != 0) return failure(rc);
      const int y = static_cast<int>(info.row_num);
      rc = spng_decode_row(ctx_, row.get(), rowLen);
      if (rc != 0 && rc != SPNG_EOI) return failure(rc);
      // An interlaced pass writes only its own columns into the row, at their places.
      const int pass = interlaced ? std::clamp(info.pass, 0, 6) : 6;
      sampler->Put(y, row.get(), kAdam7XStart[pass], kAdam7XStep[pass]);
    }
    Image img = sampler->Take();
    Premultiply(img);
    return img;
  }

 private:
  static int Read(spng_ctx*, void* user, void* dst, std::size_t len) {
    auto* r = static_cast<Reader*>(user);
    if (r->Read(std::span<uint8_t>(static_cast<uint8_t*>(dst), len)) == len) return 0;
    return r->failed() ? SPNG_IO_ERROR : SPNG_IO_EOF;
  }

  core::Error failure(int rc) const { return BadImage(fmt::format("png: {}", spng_strerror(rc))); }

  Reader reader_;
  spng_ctx* ctx_ = nullptr;
  spng_ihdr ihdr_{};
};

}  // namespace

std::unique_ptr<Decoder> NewPngDecoder(Source& src) { return std::make_unique<PngDecoder>(src); }

}  // namespace qmh::thumb
