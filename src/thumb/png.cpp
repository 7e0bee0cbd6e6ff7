// PNG through libspng, read as a stream so that only the header is read before the size
// is checked.
#include <spng.h>

#include <fmt/format.h>

#include "thumb/decoder.h"
#include "thumb/reader.h"
#include "thumb/thumb.h"

namespace qmh::thumb {

namespace {

// Ancillary chunks (text, ICC profiles) are kept in memory by libspng: bounded one by one
// and together. Image data streams through and is not limited by these.
constexpr std::size_t kMaxChunkSize = 16u << 20;
constexpr std::size_t kMaxChunkCache = 16u << 20;

class PngDecoder final : public Decoder {
 public:
  explicit PngDecoder(Source& src) : reader_(src) {}
  ~PngDecoder() override { spng_ctx_free(ctx_); }

  core::Error ReadHeader() override {
    ctx_ = spng_ctx_new(0);
    if (ctx_ == nullptr) return BadImage("png: out of memory");
    int rc = spng_set_chunk_limits(ctx_, kMaxChunkSize, kMaxChunkCache);
    if (rc == 0) rc = spng_set_png_stream(ctx_, Read, &reader_);
    spng_ihdr ihdr{};
    if (rc == 0) rc = spng_get_ihdr(ctx_, &ihdr);
    if (rc != 0) return failure(rc);
    // libspng refuses sides above 2^31 - 1, so both fit an int.
    size_ = {static_cast<int>(ihdr.width), static_cast<int>(ihdr.height)};
    return {};
  }

  core::Result<Image> Decode(Size) override {
    std::size_t len = 0;
    if (int rc = spng_decoded_image_size(ctx_, SPNG_FMT_RGBA8, &len); rc != 0) return failure(rc);
    auto img = Image::Alloc(size_);
    if (!img.ok()) return img.error();
    if (len != img->stride() * static_cast<std::size_t>(size_.height)) return BadImage("png: unexpected image size");
    if (int rc = spng_decode_image(ctx_, img->data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
      return failure(rc);
    }
    Premultiply(*img);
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
};

}  // namespace

std::unique_ptr<Decoder> NewPngDecoder(Source& src) { return std::make_unique<PngDecoder>(src); }

}  // namespace qmh::thumb
