// Thumbnails: a picture file decoded, scaled to fit a square box, turned upright by its
// EXIF orientation and encoded as a JPEG. JPEG, PNG, GIF (first frame), BMP and WebP,
// told apart by their leading bytes; anything else has no thumbnail. Callers hold a slot
// (slots.h) while MakeThumb runs.
#pragma once

#include <cstdint>

#include "core/base64.h"
#include "core/error.h"
#include "thumb/exif.h"
#include "thumb/slots.h"
#include "thumb/source.h"

namespace qmh::thumb {

// Files above this size are refused unread.
inline constexpr uint64_t kMaxFileSize = 83886080;
// Images of more pixels (width x height) are refused before decoding. Decoders keep
// only a few rows of the full size at a time, so this bounds time rather than memory.
inline constexpr uint64_t kMaxPixels = 40000000;
// JPEGs are decoded at 1/8 of their size or more, so camera photos of up to this many
// pixels are taken (those of several scans within a memory budget of their own).
inline constexpr uint64_t kMaxJpegPixels = 160000000;
// Neither side may be longer (rows of the full width are held while decoding).
inline constexpr int kMaxSidePixels = 65535;
inline constexpr int kDefaultSide = 256;
inline constexpr int kMaxSide = 2048;
inline constexpr int kJpegQuality = 80;

// Fixed errors, compared with Is(). The protocol answers kTooBig as "too_big" and every
// other failure as "no_thumb".
extern const core::Error kTooBig;         // the file is over kMaxFileSize
extern const core::Error kUnknownFormat;  // not a format with a decoder
extern const core::Error kTooManyPixels;  // the header's size is empty or over the limits, or
                                          // decoding it would take more memory than allowed
extern const core::Error kBadImage;       // unreadable, damaged or an unsupported variant

struct Options {
  // Decode JPEGs at the smallest DCT scale (1/8 .. 8/8) that still covers the thumbnail;
  // off only to measure what it saves.
  bool jpegDctScaling = true;
};

// The thumbnail of `file` as JPEG bytes, its longer side at most `side` (BoxSide is
// applied first); an image that fits is not enlarged.
core::Result<core::Bytes> MakeThumb(Source& file, int side, const Options& opts = {});

// The box side for a request's `len`: 0 or negative means kDefaultSide, above kMaxSide
// means kMaxSide.
int BoxSide(int64_t requested);

}  // namespace qmh::thumb
