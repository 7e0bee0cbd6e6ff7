// BMP through stb_image (its implementation is compiled into Debian's libstb). The file
// is read into memory once, so the size checked and the pixels decoded come from the
// same bytes even if the file changes meanwhile.
#include <stb_image.h>

#include <climits>

#include "thumb/decoder.h"
#include "thumb/reader.h"

namespace qmh::thumb {

namespace {

uint32_t Le32(const core::Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const core::Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

bool KnownInfoHeader(const core::Bytes& b) {
  if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t size = Le32(b, 14);
  return size == 12 || size == 40 || size == 56 || size == 108 || size == 124;
}

// stb_image reads zeros past the end of its input, so a cut-off file would decode with a
// black band. Uncompressed and bit-field rows have a known length: the file must hold
// them all. (stb_image has no RLE; other compressions fail in it anyway.)
bool HoldsAllRows(const core::Bytes& b, Size size) {
  uint64_t bpp = 0, compression = 0;
  if (Le32(b, 14) == 12) {
    if (b.size() < 26) return false;
    bpp = Le16(b, 24);
  } else {
    if (b.size() < 34) return false;
    bpp = Le16(b, 28);
    compression = Le32(b, 30);
  }
  if ((compression != 0 && compression != 3) || bpp > 64) return true;  // stb_image refuses these
  const uint64_t rowBytes = (static_cast<uint64_t>(size.width) * bpp + 31) / 32 * 4;
  return Le32(b, 10) + rowBytes * static_cast<uint64_t>(size.height) <= b.size();
}

class BmpDecoder final : public Decoder {
 public:
  explicit BmpDecoder(Source& src) : src_(src) {}

  core::Error ReadHeader() override {
    auto whole = ReadWhole(src_);
    if (!whole.ok()) return whole.error();
    data_ = std::move(whole).value();
    if (data_.size() > INT_MAX) return BadImage("bmp: file too large");
    // stb_image tries its other formats on whatever its BMP reader turns down (TGA has no
    // signature); a known BMP info header keeps it on the BMP path.
    if (!KnownInfoHeader(data_)) return BadImage("bmp: unknown header");
    int w = 0, h = 0, comp = 0;
    if (stbi_info_from_memory(data_.data(), static_cast<int>(data_.size()), &w, &h, &comp) == 0) {
      return BadImage("bmp: unreadable header");
    }
    // Top-down files give a negative height here.
    if (h == INT_MIN) return BadImage("bmp: bad height");
    size_ = {w, h < 0 ? -h : h};
    return {};
  }

  core::Result<Image> Decode(Size) override {
    if (!HoldsAllRows(data_, size_)) return BadImage("bmp: truncated");
    int w = 0, h = 0, comp = 0;
    stbi_uc* px = stbi_load_from_memory(data_.data(), static_cast<int>(data_.size()), &w, &h, &comp, 4);
    if (px == nullptr) return BadImage("bmp: undecodable");
    Image img = Image::Adopt({w, h}, px, stbi_image_free);
    if (img.size() != size_) return BadImage("bmp: size changed while decoding");
    data_ = {};
    Premultiply(img);
    return img;
  }

 private:
  Source& src_;
  core::Bytes data_;
};

}  // namespace

std::unique_ptr<Decoder> NewBmpDecoder(Source& src) { return std::make_unique<BmpDecoder>(src); }

}  // namespace qmh::thumb
