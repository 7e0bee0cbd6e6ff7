// WebP through libwebp: the whole file in memory (libwebp decodes from a buffer, so the
// file's size is bounded more tightly than other formats'), the size from WebPGetInfo
// before anything is decoded, premultiplied output scaled by libwebp as it decodes
// straight into our buffer. Animated files have no thumbnail.
#include <webp/decode.h>

#include <fmt/format.h>

#include "thumb/decoder.h"
#include "thumb/reader.h"
#include "thumb/sampler.h"
#include "thumb/thumb.h"

namespace qmh::thumb {

namespace {

// Real WebP files are a few megabytes at most.
constexpr uint64_t kMaxWebpFile = 16u << 20;

class WebpDecoder final : public Decoder {
 public:
  explicit WebpDecoder(Source& src) : src_(src) {}

  core::Error ReadHeader() override {
    if (src_.Size() > kMaxWebpFile) {
      return core::Error::Wrap(fmt::format("webp: {} bytes", src_.Size()), kTooBig);
    }
    auto whole = ReadWhole(src_);
    if (!whole.ok()) return whole.error();
    data_ = std::move(whole).value();
    int w = 0, h = 0;
    if (WebPGetInfo(data_.data(), data_.size(), &w, &h) == 0) return BadImage("webp: unreadable header");
    size_ = {w, h};
    return {};
  }

  core::Result<Image> Decode(Size cover) override {
    WebPDecoderConfig cfg;
    if (WebPInitDecoderConfig(&cfg) == 0) return BadImage("webp: library version mismatch");
    if (WebPGetFeatures(data_.data(), data_.size(), &cfg.input) != VP8_STATUS_OK) {
      return BadImage("webp: unreadable header");
    }
    if (cfg.input.has_animation) return BadImage("webp: animated");
    if (cfg.input.width != size_.width || cfg.input.height != size_.height) return BadImage("webp: size mismatch");
    const Size out = SampledSize(size_, cover);
    auto img = Image::Alloc(out);
    if (!img.ok()) return img.error();
    if (out != size_) {
      cfg.options.use_scaling = 1;
      cfg.options.scaled_width = out.width;
      cfg.options.scaled_height = out.height;
    }
    cfg.output.colorspace = MODE_rgbA;  // premultiplied
    cfg.output.is_external_memory = 1;
    cfg.output.u.RGBA.rgba = img->data();
    cfg.output.u.RGBA.stride = static_cast<int>(img->stride());
    cfg.output.u.RGBA.size = img->stride() * static_cast<std::size_t>(out.height);
    const VP8StatusCode st = WebPDecode(data_.data(), data_.size(), &cfg);
    WebPFreeDecBuffer(&cfg.output);
    if (st != VP8_STATUS_OK) return BadImage("webp: undecodable");
    data_ = {};
    return img;
  }

 private:
  Source& src_;
  core::Bytes data_;
};

}  // namespace

std::unique_ptr<Decoder> NewWebpDecoder(Source& src) { return std::make_unique<WebpDecoder>(src); }

}  // namespace qmh::thumb
