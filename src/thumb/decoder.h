// One decoder per format, behind one interface: the header first (so the size can be
// checked before any pixel memory is taken), then the pixels.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "thumb/image.h"
#include "thumb/source.h"

namespace qmh::thumb {

enum class Format { kJpeg, kPng, kGif, kBmp, kWebp };

// Bytes enough to tell the formats apart.
inline constexpr std::size_t kSniffBytes = 16;
std::optional<Format> SniffFormat(std::span<const uint8_t> leading);

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Reads as far as the image's size, which size() gives afterwards.
  virtual core::Error ReadHeader() = 0;
  Size size() const { return size_; }
  // The pixels, premultiplied. `cover`: the size the caller scales to; a decoder may
  // return fewer pixels than size() as long as both sides still reach it.
  virtual core::Result<Image> Decode(Size cover) = 0;

 protected:
  Size size_;
};

std::unique_ptr<Decoder> NewJpegDecoder(Source& src, bool dctScaling);
std::unique_ptr<Decoder> NewPngDecoder(Source& src);
std::unique_ptr<Decoder> NewGifDecoder(Source& src);
std::unique_ptr<Decoder> NewBmpDecoder(Source& src);
std::unique_ptr<Decoder> NewWebpDecoder(Source& src);

// JPEG bytes of an image (alpha dropped).
core::Result<core::Bytes> EncodeJpeg(const Image& img, int quality);

// An error of a damaged or unsupported file: "<what>: " + kBadImage's text.
core::Error BadImage(std::string_view what);

}  // namespace qmh::thumb
