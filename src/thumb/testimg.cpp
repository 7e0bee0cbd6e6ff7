/*
 * Builds test images in memory and encodes them so thumbnail tests can feed every supported
 * format: libjpeg, libspng, giflib and libwebp do most formats, and BMP and TIFF bytes are written
 * by hand. Pixels come from Fill and its callers as row-major RGBA, and each encoder walks them
 * row by row in its own layout. A second group rewrites size fields in headers that are already
 * encoded, so a tiny valid file can declare a huge picture. Those editors expect the byte offsets
 * that the encoders here produce. DecodeJpeg and Near let tests read a thumbnail's pixels back and
 * compare them within a tolerance.
 */
#include "thumb/testimg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>
#include <webp/encode.h>

namespace qmh::thumb::testimg {

// PngOf and WebpOf hand px.data() over as packed bytes at four per pixel (PngOf passes px.size() *
// 4 as the length), so any padding in Rgba would skew every row.
static_assert(sizeof(Rgba) == 4, "pixels are handed to encoders as RGBA bytes");

// Calls f once per pixel, row by row and left to right within a row. Noise depends on that order,
// because its generator advances on each call.
Pixels Fill(int w, int h, const std::function<Rgba(int, int)>& f) {
  Pixels p{w, h, {}};
  p.px.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) p.px.push_back(f(x, y));
  }
  return p;
}

Pixels Quadrant(int w, int h) {
  // w / 2 and h / 2 round down, so for odd sizes the red part is the smaller one: with w = 5, only
  // columns 0 and 1 are red.
  return Fill(w, h, [w, h](int x, int y) { return x < w / 2 && y < h / 2 ? kRed : kBlue; });
}

Pixels Noise(int w, int h, uint32_t seed) {
  uint32_t s = seed;
  auto next = [&s] {
    // A linear congruential step. Only its top byte is used, because the low bits of such a
    // generator repeat with short periods.
    s = s * 1664525u + 1013904223u;
    return static_cast<uint8_t>(s >> 24);
  };
  // Elements of a braced list are evaluated left to right, so each pixel takes three consecutive
  // values as r, g and b, and the same seed always gives the same picture.
  return Fill(w, h, [&](int, int) { return Rgba{next(), next(), next(), 255}; });
}

Bytes JpegOf(const Pixels& p, const JpegOpts& o) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest grows a buffer of its own and reports it through out and size once compression
  // finishes; it is copied into Bytes and freed at the end.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(p.w);
  c.image_height = static_cast<JDIMENSION>(p.h);
  // gray wins over cmyk when both are set, and the row layout filled below follows the same
  // choice.
  c.input_components = o.gray ? 1 : o.cmyk ? 4 : 3;
  c.in_color_space = o.gray ? JCS_GRAYSCALE : o.cmyk ? JCS_CMYK : JCS_RGB;
  // jpeg_set_defaults must come after in_color_space is set, since it chooses the components from
  // it; quality, sampling and scan settings then adjust what it chose.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.fullChroma) {
    // A sampling factor of 1 on every component stores chroma at full resolution, instead of the 2
    // x 2 luma factor that the defaults give YCbCr.
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  if (o.progressive) jpeg_simple_progression(&c);
  // Declared outside the if so that scan_info, which points into it, stays valid until
  // jpeg_finish_compress.
  std::vector<jpeg_scan_info> scans;
  if (o.coefficientScans) {
    // The first scan holds the DC coefficients of all components interleaved; only the first
    // num_components entries of the index array are read. Then each component gets one AC scan per
    // coefficient 1..63, with no successive approximation: 3 components give 1 + 3 x 63 = 190
    // scans.
    scans.push_back({c.num_components, {0, 1, 2, 3}, 0, 0, 0, 0});
    for (int comp = 0; comp < c.num_components; ++comp) {
      for (int k = 1; k < 64; ++k) scans.push_back({1, {comp, 0, 0, 0}, k, k, 0, 0});
    }
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  // Markers may only be written between jpeg_start_compress and the first scanline; JPEG_APP0 + 1
  // is the APP1 marker that carries EXIF.
  if (!o.app1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, o.app1.data(), static_cast<unsigned>(o.app1.size()));
  // Sized for the widest case, four bytes per pixel for CMYK. Gray uses the first w bytes and RGB
  // the first 3 x w.
  std::vector<uint8_t> row(static_cast<std::size_t>(p.w) * 4);
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const Rgba px = p.at(x, y);
      if (o.gray) {
        // Integer luma with weights that sum to 1000: pure red gives 255 x 299 / 1000 = 76.
        row[static_cast<std::size_t>(x)] = static_cast<uint8_t>((px.r * 299 + px.g * 587 + px.b * 114) / 1000);
      } else {  // CMYK inverted: no black ink, the colour inks from the channels
        const std::size_t n = o.cmyk ? 4 : 3;
        uint8_t* d = &row[static_cast<std::size_t>(x) * n];
        d[0] = px.r;
        d[1] = px.g;
        d[2] = px.b;
        if (o.cmyk) d[3] = 255;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copies the library's buffer, then releases it with free.
  Bytes b(out, out + size);
  std::free(out);
  return b;
}

Bytes PngOf(const Pixels& p, bool interlaced) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Output goes to a buffer held by the context, which is fetched with spng_get_png_buffer after
  // encoding.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(p.w);
  ihdr.height = static_cast<uint32_t>(p.h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx, &ihdr);
  // Encodes the whole image in one call. SPNG_FMT_PNG takes bytes in the layout IHDR declares,
  // 8-bit RGBA here, hence four bytes per pixel.
  if (spng_encode_image(ctx, p.px.data(), p.px.size() * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    throw std::runtime_error("png encode");
  }
  std::size_t len = 0;
  int err = 0;
  // The returned buffer belongs to the caller: it is copied and freed, and the context is freed
  // last.
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  Bytes b(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return b;
}

namespace {

// The giflib output callback appends each chunk to the Bytes given to EGifOpen as user data and
// reports every byte as written.
int GifWrite(GifFileType* g, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

}  // namespace

Bytes GifOf(const Pixels& p, const GifOpts& o) {
  // Palette: index 0 is transparent, then each distinct colour.
  std::vector<GifColorType> colors(256);
  // Maps a colour packed as 0xRRGGBB to its palette index. Indices are handed out from 1, in order
  // of first appearance.
  std::map<uint32_t, int> index;
  std::vector<GifPixelType> idx;
  bool anyTransparent = false;
  for (const Rgba& c : p.px) {
    // Index 0 is reserved for transparency, and its palette entry stays zero.
    if (c.a < 128) {
      idx.push_back(0);
      anyTransparent = true;
      continue;
    }
    const uint32_t key = uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
    auto it = index.find(key);
    if (it == index.end()) {
      // Index 0 is taken, so the n-th new colour gets index n. The 256th distinct opaque colour
      // would need index 256 and is refused.
      const int i = static_cast<int>(index.size()) + 1;
      if (i > 255) throw std::runtime_error("gif: too many colours");
      colors[static_cast<std::size_t>(i)] = {c.r, c.g, c.b};
      it = index.emplace(key, i).first;
    }
    idx.push_back(static_cast<GifPixelType>(it->second));
  }
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, GifWrite, &err);
  // Asks for the GIF89a signature, which the graphics control extension written below needs.
  EGifSetGifVersion(g, true);
  // Always a 256-entry map, with unused entries zero, so the colour table size does not depend on
  // the image.
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  // A zero screen dimension falls back to the frame's own size; GifScreenBomb and the placement
  // tests set larger screens.
  const int sw = o.screenW ? o.screenW : p.w, sh = o.screenH ? o.screenH : p.h;
  EGifPutScreenDesc(g, sw, sh, 8, 0, map);
  if (anyTransparent) {
    // The extension applies to the image that follows, so it must come before EGifPutImageDesc.
    // TransparentColor 0 matches the index given to low-alpha pixels.
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 0;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(g, o.left, o.top, p.w, p.h, o.interlace, nullptr);
  // idx is row-major, so row y starts at y x w.
  auto putRow = [&](int y) { EGifPutLine(g, &idx[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.w)], p.w); };
  if (o.interlace) {
    // These are the four GIF interlace passes, and an interlaced file must carry its rows in this
    // order: for h = 10 the rows go 0, 8; then 4; then 2, 6; then 1, 3, 5, 7, 9.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < p.h; y += step[pass]) putRow(y);
    }
  } else {
    for (int y = 0; y < p.h; ++y) putRow(y);
  }
  // The map is freed only after the file has been closed.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

namespace {

// Little-endian, as BMP headers require.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

}  // namespace

Bytes BmpOf(const Pixels& p, int bits, bool topDown) {
  const int bpp = bits / 8;
  // Rows are padded to a multiple of 4 bytes: for w = 3 at 24 bits, (72 + 31) / 32 x 4 = 12 bytes,
  // nine of pixels and three of padding.
  const uint32_t rowBytes = (static_cast<uint32_t>(p.w * bits) + 31) / 32 * 4;
  const uint32_t dataSize = rowBytes * static_cast<uint32_t>(p.h);
  Bytes b{'B', 'M'};
  // A 14-byte file header plus a 40-byte info header put the pixel data at offset 54, so the file
  // size is 54 plus the padded rows.
  Put32(b, 54 + dataSize);
  Put32(b, 0);
  Put32(b, 54);
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(p.w));
  // A negative height marks top-down row order.
  Put32(b, static_cast<uint32_t>(topDown ? -p.h : p.h));
  Put16(b, 1);
  Put16(b, static_cast<uint16_t>(bits));
  Put32(b, 0);  // BI_RGB
  Put32(b, dataSize);
  // The horizontal and vertical resolution fields. The two zeros after them leave the palette
  // counts empty, since there is no palette.
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  for (int i = 0; i < p.h; ++i) {
    // Rows are stored bottom row first unless topDown, which matches the sign written into the
    // height field.
    const int y = topDown ? i : p.h - 1 - i;
    // A fresh zeroed row, so the padding bytes are always zero.
    Bytes row(rowBytes, 0);
    for (int x = 0; x < p.w; ++x) {
      const Rgba c = p.at(x, y);
      uint8_t* o = &row[static_cast<std::size_t>(x * bpp)];
      // BMP stores blue, green and red in that order, and alpha only at 32 bits.
      o[0] = c.b;
      o[1] = c.g;
      o[2] = c.r;
      if (bpp == 4) o[3] = c.a;
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

Bytes WebpOf(const Pixels& p, bool lossless) {
  uint8_t* out = nullptr;
  const auto* rgba = reinterpret_cast<const uint8_t*>(p.px.data());
  // The stride is w x 4 bytes because Rgba is packed; lossy encoding uses quality 90. A returned
  // length of 0 means failure.
  const std::size_t n = lossless ? WebPEncodeLosslessRGBA(rgba, p.w, p.h, p.w * 4, &out)
                                 : WebPEncodeRGBA(rgba, p.w, p.h, p.w * 4, 90, &out);
  if (n == 0) throw std::runtime_error("webp encode");
  Bytes b(out, out + n);
  // libwebp allocated the output, so it is released with WebPFree rather than free.
  WebPFree(out);
  return b;
}

namespace {

// Row y of Quadrant(w, h) as RGBA or RGB.
void QuadrantRow(int w, int h, int y, std::size_t channels, std::vector<uint8_t>& row) {
  // assign resets every byte, so a row reused across calls keeps nothing from the previous one.
  row.assign(static_cast<std::size_t>(w) * channels, 0);
  for (int x = 0; x < w; ++x) {
    // Uses the same rule as Quadrant, so the large encoders produce exactly Quadrant(w, h) while
    // holding only one row.
    const Rgba c = x < w / 2 && y < h / 2 ? kRed : kBlue;
    uint8_t* o = &row[static_cast<std::size_t>(x) * channels];
    o[0] = c.r;
    o[1] = c.g;
    o[2] = c.b;
    if (channels == 4) o[3] = c.a;
  }
}

}  // namespace

Bytes LargeJpegOf(int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // Baseline at quality 80, encoded from a single row buffer of w x 3 bytes.
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row;
  for (int y = 0; y < h; ++y) {
    QuadrantRow(w, h, y, 3, row);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes b(out, out + size);
  std::free(out);
  return b;
}

Bytes LargePngOf(int w, int h) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  // With SPNG_ENCODE_PROGRESSIVE and no buffer, this call only starts the image; the rows follow
  // through spng_encode_row.
  if (spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
    throw std::runtime_error("png encode");
  }
  std::vector<uint8_t> row;
  for (int y = 0; y < h; ++y) {
    QuadrantRow(w, h, y, 4, row);
    const int rc = spng_encode_row(ctx, row.data(), row.size());
    // The last row returns SPNG_EOI rather than 0, which marks the image as complete and is not an
    // error.
    if (rc != 0 && rc != SPNG_EOI) throw std::runtime_error("png encode row");
  }
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  if (buf == nullptr) throw std::runtime_error("png encode buffer");
  Bytes b(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return b;
}

Bytes ProgressiveJpegBomb(int side, bool cmyk) {
  // An 8 x 8 white image whose SOF is then rewritten to side x side, so the header promises a
  // large progressive picture while the scans hold only 8 x 8 of data. fullChroma keeps every
  // component, YCbCr or CMYK, at full size.
  Bytes b = JpegOf(Solid(8, 8, kWhite), {.quality = 50, .progressive = true, .cmyk = cmyk, .fullChroma = true});
  SetJpegSize(b, side, side);
  return b;
}

Bytes BmpHeader8(int w, int h) {
  // 8-bit rows take one byte per pixel padded to 4: w = 5 gives 8.
  const uint32_t rowBytes = (static_cast<uint32_t>(w) + 3) / 4 * 4;
  // Pixel data would start after both headers and a 256-entry palette of 4 bytes per entry.
  const uint32_t offset = 14 + 40 + 256 * 4;
  Bytes b{'B', 'M'};
  Put32(b, offset + rowBytes * static_cast<uint32_t>(h));
  Put32(b, 0);
  Put32(b, offset);
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(w));
  Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1);
  Put16(b, 8);
  Put32(b, 0);  // BI_RGB
  Put32(b, rowBytes * static_cast<uint32_t>(h));
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 256);
  Put32(b, 0);
  // Each entry is blue, green, red and a reserved byte, stored little-endian, so i x 0x010101
  // gives equal blue, green and red of i with a zero reserved byte: i = 0x80 gives 0x808080.
  for (uint32_t i = 0; i < 256; ++i) Put32(b, i * 0x010101u);  // greys
  return b;
}

Bytes GifScreenBomb(int w, int h) { return GifOf(Solid(1, 1, kRed), {.screenW = w, .screenH = h}); }

Bytes Tiff(bool little, const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
  Bytes b;
  auto u16 = [&](uint16_t v) {
    if (little) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      b.push_back(static_cast<uint8_t>(v >> 8));
      b.push_back(static_cast<uint8_t>(v));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little) {
      u16(static_cast<uint16_t>(v));
      u16(static_cast<uint16_t>(v >> 16));
    } else {
      u16(static_cast<uint16_t>(v >> 16));
      u16(static_cast<uint16_t>(v));
    }
  };
  // The byte-order mark is "II" for little-endian and "MM" for big-endian. It is followed by 42
  // and by offset 8 of the first directory, which comes right after this 8-byte header.
  b.push_back(little ? 'I' : 'M');
  b.push_back(little ? 'I' : 'M');
  u16(42);
  u32(8);
  // The entry count, followed by 12 bytes per entry: tag, type, count and a 4-byte value field.
  u16(static_cast<uint16_t>(entries.size()));
  for (const auto& [tag, value] : entries) {
    u16(tag);
    u16(3);  // SHORT
    u32(1);
    // A SHORT sits in the first two bytes of the value field in either byte order, so the value
    // goes first and two zero bytes pad it.
    u16(value);
    u16(0);
  }
  u32(0);  // no next directory
  return b;
}

Bytes ExifApp1(int orientation, bool little) {
  Bytes b{'E', 'x', 'i', 'f', 0, 0};
  // The tags are in ascending order, as TIFF directories list them, which puts the orientation
  // entry second.
  const Bytes t = Tiff(little, {{0x010F, 7}, {0x0112, static_cast<uint16_t>(orientation)}});
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

void SetJpegSize(Bytes& j, int w, int h) {
  // Starts past the SOI marker and stops once a full SOF header no longer fits. An SOF segment is
  // FF Cn, two length bytes and one precision byte, then height and width big-endian at i + 5..i +
  // 8.
  for (std::size_t i = 2; i + 9 < j.size(); ++i) {
    // Matches only SOF0, SOF1 and SOF2, and edits the first match.
    if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC1 || j[i + 1] == 0xC2)) {
      j[i + 5] = static_cast<uint8_t>(h >> 8);
      j[i + 6] = static_cast<uint8_t>(h);
      j[i + 7] = static_cast<uint8_t>(w >> 8);
      j[i + 8] = static_cast<uint8_t>(w);
      return;
    }
  }
  throw std::runtime_error("no SOF");
}

namespace {

uint32_t Crc32(const uint8_t* p, std::size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // A bitwise reflected CRC-32, the checksum that PNG chunks carry. 0u - (c & 1u) is all ones
    // when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void SetPngSize(Bytes& png, uint32_t w, uint32_t h) {
  // The 8-byte signature and the 4-byte IHDR length come first, so the chunk type is at 12, the
  // width at 16 and the height at 20. The CRC follows the five remaining header bytes, at 29. It
  // is recomputed because the old one no longer matches the edited fields.
  PutBe32(&png[16], w);
  PutBe32(&png[20], h);
  PutBe32(&png[29], Crc32(&png[12], 17));  // over "IHDR" and its 13 bytes
}

void SetGifScreen(Bytes& gif, int w, int h) {
  // The logical screen width and height follow the 6-byte signature, little-endian.
  gif[6] = static_cast<uint8_t>(w);
  gif[7] = static_cast<uint8_t>(w >> 8);
  gif[8] = static_cast<uint8_t>(h);
  gif[9] = static_cast<uint8_t>(h >> 8);
}

void SetBmpSize(Bytes& bmp, int32_t w, int32_t h) {
  for (int i = 0; i < 4; ++i) {
    // The width is at 18 and the height at 22, little-endian. The cast to uint32_t keeps a
    // negative height's two's-complement bytes, so -20000 is written as a top-down height.
    bmp[18 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i));
    bmp[22 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(h) >> (8 * i));
  }
}

void SetWebpLosslessSize(Bytes& webp, int w, int h) {
  // "VP8L" chunk data: signature byte 0x2F, then 14 bits width - 1, 14 bits height - 1.
  if (webp.size() < 25 || std::memcmp(&webp[12], "VP8L", 4) != 0) throw std::runtime_error("not VP8L");
  // Bytes 21..24 are the little-endian 32 bits that follow the signature byte at 20.
  uint32_t bits = webp[21] | webp[22] << 8 | webp[23] << 16 | static_cast<uint32_t>(webp[24]) << 24;
  // Keeps the top four bits and replaces both 14-bit fields: 16384 x 16384 becomes 0x3FFF in each.
  // w and h must lie in 1..16384 for each value to stay within its field.
  bits = (bits & 0xF0000000u) | static_cast<uint32_t>(w - 1) | static_cast<uint32_t>(h - 1) << 14;
  for (int i = 0; i < 4; ++i) webp[21 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
}

Rgba Decoded::at(int x, int y) const {
  // Three bytes per pixel, row-major, and alpha is always reported as 255.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2], 255};
}

Decoded DecodeJpeg(const Bytes& jpeg) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&c, TRUE);
  // Asks libjpeg for RGB output so that every row has the 3-byte layout at() reads.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  Decoded d{static_cast<int>(c.output_width), static_cast<int>(c.output_height), {}};
  d.rgb.resize(static_cast<std::size_t>(d.w) * static_cast<std::size_t>(d.h) * 3);
  while (c.output_scanline < c.output_height) {
    // output_scanline counts the rows read so far, so each call writes the next row straight into
    // rgb.
    JSAMPROW r = &d.rgb[static_cast<std::size_t>(c.output_scanline) * static_cast<std::size_t>(d.w) * 3];
    jpeg_read_scanlines(&c, &r, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return d;
}

bool Near(Rgba got, Rgba want, int tol) {
  // Alpha is not compared. The uint8_t channels are promoted to int before subtracting, so the
  // differences can be negative.
  return std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol && std::abs(got.b - want.b) <= tol;
}

}  // namespace qmh::thumb::testimg
