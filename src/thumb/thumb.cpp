/*
 * Turns a picture file into a JPEG thumbnail in one pass. MakeThumb checks the file size and
 * sniffs the format from leading bytes. A format's decoder then reads only the header, and sizes
 * over the limits are refused before any pixel is decoded. The image is then decoded toward the
 * target size, scaled the rest of the way, turned by its EXIF orientation and encoded. The fixed
 * errors are sentinels tested with Is(), and BadImage wraps a message so that the result still
 * matches kBadImage.
 */
#include "thumb/thumb.h"

#include <cstring>

#include <fmt/format.h>

#include "thumb/decoder.h"
#include "thumb/image.h"
#include "thumb/reader.h"

namespace qmh::thumb {

const core::Error kTooBig = core::Error::New("file too large for a thumbnail");
const core::Error kUnknownFormat = core::Error::New("no thumbnail for this file format");
const core::Error kTooManyPixels = core::Error::New("image size out of bounds for a thumbnail");
const core::Error kBadImage = core::Error::New("damaged or unsupported image");

core::Error BadImage(std::string_view what) { return core::Error::Wrap(what, kBadImage); }

int BoxSide(int64_t requested) {
  // Requests of 0 or less get the default, and anything over kMaxSide is clamped, so the narrowing
  // cast never overflows.
  if (requested <= 0) return kDefaultSide;
  if (requested > kMaxSide) return kMaxSide;
  return static_cast<int>(requested);
}

std::optional<Format> SniffFormat(std::span<const uint8_t> b) {
  auto at = [&](std::size_t off, std::string_view sig) {
    return b.size() >= off + sig.size() && std::memcmp(b.data() + off, sig.data(), sig.size()) == 0;
  };
  // Each check first confirms that the span is long enough, so empty or short input matches
  // nothing and yields nullopt.
  if (at(0, "\xFF\xD8\xFF")) return Format::kJpeg;
  if (at(0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (at(0, "GIF87a") || at(0, "GIF89a")) return Format::kGif;
  if (at(0, "BM")) return Format::kBmp;
  // The prefix "WEBPVP8" at offset 8 covers the VP8, VP8L and VP8X chunk kinds, which all begin
  // that way.
  if (at(0, "RIFF") && at(8, "WEBPVP8")) return Format::kWebp;
  return std::nullopt;
}

namespace {

std::unique_ptr<Decoder> NewDecoder(Format f, Source& src, const Options& opts) {
  switch (f) {
    case Format::kJpeg: return NewJpegDecoder(src, opts.jpegDctScaling);
    case Format::kPng: return NewPngDecoder(src);
    case Format::kGif: return NewGifDecoder(src);
    case Format::kBmp: return NewBmpDecoder(src);
    case Format::kWebp: return NewWebpDecoder(src);
  }
  // Reached only for a value outside the enum, since every listed format returns from the switch.
  return nullptr;
}

core::Error ReadFailed(const core::Error& err) { return core::Error::Wrap("thumbnail: reading the file", err); }

}  // namespace

core::Result<core::Bytes> MakeThumb(Source& file, int side, const Options& opts) {
  side = BoxSide(side);
  // Checked before any read, so an oversized file causes no I/O at all.
  if (file.Size() > kMaxFileSize) return kTooBig;

  auto lead = ReadPrefix(file, kSniffBytes);
  if (!lead.ok()) return ReadFailed(lead.error());
  const std::optional<Format> format = SniffFormat(*lead);
  if (!format) return kUnknownFormat;

  std::unique_ptr<Decoder> dec = NewDecoder(*format, file, opts);
  if (core::Error err = dec->ReadHeader()) return err;
  const Size full = dec->size();
  const uint64_t maxPixels = *format == Format::kJpeg ? kMaxJpegPixels : kMaxPixels;
  // Each side is confirmed positive and at most 65535 before the product is taken, so the 64-bit
  // multiply cannot overflow. JPEGs get the larger pixel budget.
  if (full.width <= 0 || full.height <= 0 || full.width > kMaxSidePixels || full.height > kMaxSidePixels ||
      static_cast<uint64_t>(full.width) * static_cast<uint64_t>(full.height) > maxPixels) {
    return core::Error::Wrap(fmt::format("{} x {} pixels", full.width, full.height), kTooManyPixels);
  }

  // Only JPEGs carry the orientation we look for.
  int orientation = 1;
  if (*format == Format::kJpeg) {
    auto leading = ReadPrefix(file, kExifWindow);
    if (!leading.ok()) return ReadFailed(leading.error());
    orientation = ExifOrientation(*leading);
  }

  const Size target = TargetSize(full, side);
  // The decoder may return a size other than target; a JPEG decoded at a DCT scale covers the
  // target and so can come out larger. The result is scaled when the sizes differ.
  auto decoded = dec->Decode(target);
  if (!decoded.ok()) return decoded.error();
  dec.reset();  // drop the decoder's buffers before more pixels are taken

  Image img = std::move(decoded).value();
  if (img.size() != target) {
    auto scaled = Scale(img, target);
    if (!scaled.ok()) return scaled.error();
    img = std::move(scaled).value();
  }
  // Orientation is applied after scaling, and a turn swaps width and height: a 4000 x 3000 photo
  // with orientation 6 becomes 192 x 256.
  auto upright = Orient(std::move(img), orientation);
  if (!upright.ok()) return upright.error();
  return EncodeJpeg(*upright, kJpegQuality);
}

}  // namespace qmh::thumb
