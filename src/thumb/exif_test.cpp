/*
 * Table tests for both EXIF readers. TiffOrientation gets TIFF bytes from testimg::Tiff, some
 * edited to break one rule each. ExifOrientation gets JPEG prefixes built from Segment pieces
 * joined by Cat. Every malformed case expects 1, except an over-large count, where the whole
 * entries that fit are still read.
 */
#include "thumb/exif.h"

#include <gtest/gtest.h>

#include "thumb/testimg.h"

namespace qmh::thumb {
namespace {

using testimg::Bytes;
using testimg::Tiff;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A segment: FF, marker, big-endian length (counting itself), data.
Bytes Segment(uint8_t marker, const Bytes& data) {
  // The length field counts itself, so a 40-byte payload writes 42 (00 2A) and the segment spans
  // 44 bytes.
  const std::size_t len = data.size() + 2;
  Bytes s{0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

const Bytes kSoi{0xFF, 0xD8};

TEST(TiffOrientation, ReadsTheFirstDirectory) {
  struct Case {
    const char* name;
    Bytes tiff;
    int want;
  };
  Bytes cutEntry = Tiff(true, {{0x0112, 6}});
  // This keeps the 8 header bytes, the 2-byte count and 11 of the entry's 12 bytes, so the entry
  // fails the whole-entry bound in the reader's loop.
  cutEntry.resize(8 + 2 + 11);  // the entry lacks its last byte
  Bytes farDir = Tiff(false, {{0x0112, 6}});
  // In big-endian order byte 7 is the low byte of the directory offset stored at 4..7, so the
  // offset becomes 200.
  farDir[7] = 200;  // directory offset beyond the bytes
  Bytes lowDir = Tiff(false, {{0x0112, 6}});
  lowDir[7] = 4;  // offset inside the header
  Bytes lastTwo = Tiff(true, {});
  lastTwo.resize(10);  // directory at 8 with just its count
  Bytes manyCounted = Tiff(true, {{0x0112, 3}});
  // Byte 8 is the low byte of the little-endian count. The reader's loop still stops at the last
  // entry that fits in the bytes.
  manyCounted[8] = 0xFF;  // count far beyond the bytes: the whole entries are still read
  const Case cases[] = {
      {"little-endian 6", Tiff(true, {{0x0112, 6}}), 6},
      {"big-endian 6", Tiff(false, {{0x0112, 6}}), 6},
      {"big-endian 8 after another tag", Tiff(false, {{0x010F, 1}, {0x0112, 8}}), 8},
      {"little-endian 3 after two tags", Tiff(true, {{0x0100, 9}, {0x0101, 9}, {0x0112, 3}}), 3},
      {"value 0 counts as 1", Tiff(true, {{0x0112, 0}}), 1},
      {"value 9 counts as 1", Tiff(false, {{0x0112, 9}}), 1},
      {"no orientation entry", Tiff(true, {{0x010F, 6}}), 1},
      {"first orientation entry wins", Tiff(true, {{0x0112, 5}, {0x0112, 7}}), 5},
      {"entry cut short", cutEntry, 1},
      {"directory beyond the end", farDir, 1},
      {"directory offset below 8", lowDir, 1},
      {"directory with only its count", lastTwo, 1},
      {"count larger than the entries", manyCounted, 3},
      {"unknown byte order", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, 1},
      {"seven bytes", Bytes{'I', 'I', 42, 0, 8, 0, 0}, 1},
      {"empty", Bytes{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TiffOrientation(c.tiff), c.want);
  }
}

TEST(ExifOrientation, FindsTheExifSegmentBeforeTheScan) {
  const Bytes exif6 = Segment(0xE1, testimg::ExifApp1(6));
  const Bytes app0 = Segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  const Bytes xmp = Segment(0xE1, Bytes(40, 'x'));
  Bytes cut = Cat({kSoi, exif6});
  cut.pop_back();  // the segment no longer lies wholly within the bytes
  // A length of 1 is below the two bytes the field must count for itself, so the walk stops before
  // the valid exif6 that follows.
  Bytes shortLen = Cat({kSoi, Bytes{0xFF, 0xE1, 0x00, 0x01}, exif6});
  // Its 13 data bytes make the length 15, which is not above 16, so this APP1 is passed over even
  // though it starts with the Exif header.
  Bytes shortApp1 = Cat({kSoi, Segment(0xE1, Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0})});
  struct Case {
    const char* name;
    Bytes bytes;
    int want;
  };
  // Cases that hide exif6 behind SOS, a bad length, a stray 00 or a non-JPEG start expect 1.
  // Trailing zeros after the Exif segment do not matter, because the walk returns as soon as it
  // finds it.
  const Case cases[] = {
      {"right after the start", Cat({kSoi, exif6}), 6},
      {"after APP0 and an XMP APP1", Cat({kSoi, app0, xmp, exif6}), 6},
      {"little-endian TIFF", Cat({kSoi, Segment(0xE1, testimg::ExifApp1(8, true))}), 8},
      {"followed by more segments", Cat({kSoi, exif6, app0, Bytes(100, 0)}), 6},
      {"after the start of scan", Cat({kSoi, Segment(0xDA, Bytes{1, 2, 3}), exif6}), 1},
      {"segment cut by the window", cut, 1},
      {"length below 2 stops the walk", shortLen, 1},
      {"APP1 of 16 bytes or less", shortApp1, 1},
      {"junk between segments", Cat({kSoi, Bytes{0x00}, exif6}), 1},
      {"not a JPEG", Cat({Bytes{0x89, 'P'}, exif6}), 1},
      {"three bytes", Bytes{0xFF, 0xD8, 0xFF}, 1},
      {"only the start", kSoi, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExifOrientation(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace qmh::thumb
