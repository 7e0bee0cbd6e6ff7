// BMP: the header is read first and checked; small files are then decoded whole through
// stb_image (its implementation is compiled into Debian's libstb), larger ones of the
// common uncompressed variants row by row here, reading only the rows the thumbnail
// needs. Other large ones are refused.
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "thumb/decoder.h"
#include "thumb/reader.h"
#include "thumb/sampler.h"
#include "thumb/thumb.h"

namespace qmh::thumb {

namespace {

// The file header, the largest info header and its bit masks, and a full palette.
constexpr std::size_t kHeadBytes = 14 + 124 + 12 + 256 * 4;
// Files decoded whole through stb_image: the pixel data read and the decoded image
// together stay within these.
constexpr uint64_t kMaxWholeBytes = 16u << 20;
constexpr uint64_t kMaxWholePixels = 4u << 20;

uint32_t Le32(const core::Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const core::Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

bool KnownInfoHeader(const core::Bytes& b) {
  if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t size = Le32(b, 14);
  return size == 12 || size == 40 || size == 56 || size == 108 || size == 124;
}

// What the rows need from the headers (stb_image has checked their consistency).
struct Layout {
  uint32_t headerSize = 0;
  uint64_t dataOffset = 0;
  uint64_t bpp = 0;
  uint64_t compression = 0;
  bool topDown = false;
  uint64_t rowBytes = 0;
};

Layout LayoutOf(const core::Bytes& b, Size size) {
  Layout l;
  l.headerSize = Le32(b, 14);
  l.dataOffset = Le32(b, 10);
  if (l.headerSize == 12) {
    l.bpp = Le16(b, 24);
  } else {
    l.bpp = Le16(b, 28);
    l.compression = Le32(b, 30);
    l.topDown = static_cast<int32_t>(Le32(b, 22)) < 0;
  }
  l.rowBytes = (static_cast<uint64_t>(size.width) * l.bpp + 31) / 32 * 4;
  return l;
}

// Uncompressed and bit-field rows have a known length (stb_image has no RLE; other
// compressions fail in it anyway).
bool KnownRows(const Layout& l) { return (l.compression == 0 || l.compression == 3) && l.bpp <= 64; }

class BmpDecoder final : public Decoder {
 public:
  explicit BmpDecoder(Source& src) : src_(src) {}

  core::Error ReadHeader() override {
    auto head = ReadPrefix(src_, kHeadBytes);
    if (!head.ok()) return head.error();
    head_ = std::move(head).value();
    // stb_image tries its other formats on whatever its BMP reader turns down (TGA has no
    // signature); a known BMP info header keeps it on the BMP path.
    if (!KnownInfoHeader(head_)) return BadImage("bmp: unknown header");
    int w = 0, h = 0, comp = 0;
    if (stbi_info_from_memory(head_.data(), static_cast<int>(head_.size()), &w, &h, &comp) == 0) {
      return BadImage("bmp: unreadable header");
    }
    // Top-down files give a negative height here.
    if (h == INT_MIN) return BadImage("bmp: bad height");
    size_ = {w, h < 0 ? -h : h};
    return {};
  }

  core::Result<Image> Decode(Size cover) override {
    // stb_image reads zeros past the end of what it is given, so its header may be cut.
    if (head_.size() < (Le32(head_, 14) == 12 ? 26u : 34u)) return BadImage("bmp: truncated");
    const Layout l = LayoutOf(head_, size_);
    if (!KnownRows(l)) return BadImage("bmp: undecodable");
    // stb_image reads zeros past the end of its input, so a cut-off file would decode
    // with a black band: the file must hold every row.
    const uint64_t end = l.dataOffset + l.rowBytes * static_cast<uint64_t>(size_.height);
    if (end > src_.Size()) return BadImage("bmp: truncated");
    const uint64_t pixels = static_cast<uint64_t>(size_.width) * static_cast<uint64_t>(size_.height);
    if (end <= kMaxWholeBytes && pixels <= kMaxWholePixels) return decodeWhole(end);
    if (l.compression != 0 || (l.bpp != 1 && l.bpp != 4 && l.bpp != 8 && l.bpp != 24 && l.bpp != 32)) {
      return core::Error::Wrap(fmt::format("bmp: {} x {} pixels of {} bits in a variant decoded only whole",
                                           size_.width, size_.height, l.bpp),
                               kTooManyPixels);
    }
    return decodeRows(l, cover);
  }

 private:
  core::Result<Image> decodeWhole(uint64_t end) {
    auto data = ReadPrefix(src_, static_cast<std::size_t>(end));
    if (!data.ok()) return data.error();
    if (data->size() != end) return BadImage("bmp: truncated");
    int w = 0, h = 0, comp = 0;
    stbi_uc* px = stbi_load_from_memory(data->data(), static_cast<int>(data->size()), &w, &h, &comp, 4);
    if (px == nullptr) return BadImage("bmp: undecodable");
    Image img = Image::Adopt({w, h}, px, stbi_image_free);
    if (img.size() != size_) return BadImage("bmp: size changed while decoding");
    Premultiply(img);
    return img;
  }

  // As stb_image decodes these variants: the palette between the headers and the
  // pixels; 32-bit pixels as BGRA, opaque when no pixel has any alpha.
  core::Result<Image> decodeRows(const Layout& l, Size cover) {
    uint8_t palette[256][4] = {};
    for (auto& c : palette) c[3] = 255;
    if (l.bpp < 16) {
      const bool core = l.headerSize == 12;
      const uint64_t before = 14 + (core ? 24 : l.headerSize);
      const uint64_t n = l.dataOffset > before ? (l.dataOffset - before) / (core ? 3 : 4) : 0;
      if (n == 0 || n > 256) return BadImage("bmp: bad palette");
      const std::size_t at = 14 + l.headerSize;
      const std::size_t entry = core ? 3 : 4;
      if (head_.size() < at + n * entry) return BadImage("bmp: truncated");
      for (std::size_t i = 0; i < n; ++i) {
        const uint8_t* p = &head_[at + i * entry];
        palette[i][0] = p[2];
        palette[i][1] = p[1];
        palette[i][2] = p[0];
      }
    } else if (l.dataOffset != 14 + l.headerSize) {
      return BadImage("bmp: bad offset");
    }

    auto sampler = RowSampler::New(size_, SampledSize(size_, cover));
    if (!sampler.ok()) return sampler.error();
    const std::size_t rowBytes = static_cast<std::size_t>(l.rowBytes);
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[rowBytes]);
    std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[static_cast<std::size_t>(size_.width) * 4]);
    if (!raw || !rgba) return BadImage("bmp: out of memory");
    for (int y = 0; y < size_.height; ++y) {
      if (!sampler->Wants(y)) continue;
      const uint64_t fileRow = l.topDown ? static_cast<uint64_t>(y) : static_cast<uint64_t>(size_.height - 1 - y);
      const uint64_t at = l.dataOffset + fileRow * l.rowBytes;
      std::size_t got = 0;
      while (got < rowBytes) {
        auto n = src_.ReadAt(at + got, std::span<uint8_t>(raw.get() + got, rowBytes - got));
        if (!n.ok()) return n.error();
        if (*n == 0) return BadImage("bmp: truncated");
        got += *n;
      }
      uint8_t* o = rgba.get();
      for (int x = 0; x < size_.width; ++x, o += 4) {
        const std::size_t ux = static_cast<std::size_t>(x);
        switch (l.bpp) {
          case 1: std::memcpy(o, palette[(raw[ux / 8] >> (7 - ux % 8)) & 1], 4); break;
          case 4: std::memcpy(o, palette[(raw[ux / 2] >> (ux % 2 == 0 ? 4 : 0)) & 15], 4); break;
          case 8: std::memcpy(o, palette[raw[ux]], 4); break;
          default: {
            const uint8_t* p = &raw[ux * (l.bpp / 8)];
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
            o[3] = l.bpp == 32 ? p[3] : 255;
          }
        }
      }
      sampler->Put(y, rgba.get());
    }
    Image img = sampler->Take();
    if (l.bpp == 32) OpaqueWithoutAlpha(img);
    Premultiply(img);
    return img;
  }

  static void OpaqueWithoutAlpha(Image& img) {
    uint8_t* const px = img.data();
    const std::size_t n = static_cast<std::size_t>(img.width()) * static_cast<std::size_t>(img.height());
    for (std::size_t i = 0; i < n; ++i) {
      if (px[i * 4 + 3] != 0) return;
    }
    for (std::size_t i = 0; i < n; ++i) px[i * 4 + 3] = 255;
  }

  Source& src_;
  core::Bytes head_;
};

}  // namespace

std::unique_ptr<Decoder> NewBmpDecoder(Source& src) { return std::make_unique<BmpDecoder>(src); }

}  // namespace qmh::thumb
