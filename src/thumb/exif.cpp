/*
 * Reads the EXIF orientation from the start of a JPEG. ExifOrientation walks the segments up to
 * the start of scan. The first whole APP1 segment that opens with the Exif header hands its TIFF
 * part to TiffOrientation, which scans the first directory for tag 0x0112. Every rejected or
 * truncated input gives 1.
 */
#include "thumb/exif.h"

#include <cstring>

namespace qmh::thumb {

namespace {

constexpr uint8_t kMarkerApp1 = 0xE1;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint16_t kTagOrientation = 0x0112;
constexpr std::size_t kIfdEntrySize = 12;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct TiffBytes {
  std::span<const uint8_t> b;
  bool little;
  uint16_t U16(std::size_t at) const {
    return little ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : Be16(&b[at]);
  }
  uint32_t U32(std::size_t at) const {
    const uint32_t hi = U16(at), lo = U16(at + 2);
    // U16 already applies the byte order to each half. In little-endian order the pair read first
    // is the low half, so the halves swap.
    return little ? (lo << 16 | hi) : (hi << 16 | lo);
  }
};

}  // namespace

int TiffOrientation(std::span<const uint8_t> tiff) {
  if (tiff.size() < 8) return 1;
  TiffBytes t{tiff, false};
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    t.little = true;
  } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
    return 1;
  }
  const uint64_t ifd = t.U32(4);
  if (ifd < 8 || ifd + 2 > tiff.size()) return 1;
  const unsigned count = t.U16(static_cast<std::size_t>(ifd));
  std::size_t at = static_cast<std::size_t>(ifd) + 2;
  for (unsigned i = 0; i < count && at + kIfdEntrySize <= tiff.size(); ++i, at += kIfdEntrySize) {
    if (t.U16(at) != kTagOrientation) continue;
    const unsigned v = t.U16(at + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

int ExifOrientation(std::span<const uint8_t> leading) {
  const std::size_t n = leading.size();
  if (n < 4 || leading[0] != 0xFF || leading[1] != 0xD8) return 1;
  std::size_t pos = 2;
  while (n - pos >= 4) {
    if (leading[pos] != 0xFF) break;
    const uint8_t marker = leading[pos + 1];
    const std::size_t len = Be16(&leading[pos + 2]);  // counts its own two bytes
    if (marker == kMarkerSos || len < 2) break;
    const std::size_t next = pos + len + 2;
    if (next > n) break;  // only whole segments are looked into
    if (marker == kMarkerApp1 && len > 16 && std::memcmp(&leading[pos + 4], "Exif\0\0", 6) == 0) {
      // The TIFF part starts after the 4 marker and length bytes and the 6-byte Exif header, at
      // pos + 10, and is len - 8 bytes long. The check len > 16 leaves it at least 9 bytes.
      return TiffOrientation(leading.subspan(pos + 10, len - 8));
    }
    pos = next;
  }
  return 1;
}

}  // namespace qmh::thumb
