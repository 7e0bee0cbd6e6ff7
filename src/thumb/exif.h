// The EXIF orientation of a photo (1 = upright, 2..8 = mirrored and/or turned), read
// from the leading bytes of a JPEG without decoding it. Anything unexpected reads as 1.
#pragma once

#include <cstdint>
#include <span>

namespace qmh::thumb {

// How many leading bytes of a file are searched for the orientation.
inline constexpr std::size_t kExifWindow = 131072;

// Walks the JPEG segments before the image data for an "Exif" APP1 segment that lies
// wholly within `leading`, and reads its TIFF structure.
int ExifOrientation(std::span<const uint8_t> leading);

// The Orientation entry (tag 0x0112) of the first directory of a TIFF structure, in
// either byte order; 1 when absent, truncated or outside 1..8.
int TiffOrientation(std::span<const uint8_t> tiff);

}  // namespace qmh::thumb
