// GIF through giflib: the first frame, placed on the logical screen whose size the header
// gives. Pixels outside the frame and transparent ones stay transparent (black).
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "thumb/decoder.h"
#include "thumb/reader.h"
#include "thumb/sampler.h"

namespace qmh::thumb {

namespace {

class GifDecoder final : public Decoder {
 public:
  explicit GifDecoder(Source& src) : reader_(src) {}
  ~GifDecoder() override {
    int err = 0;
    if (gif_ != nullptr) DGifCloseFile(gif_, &err);
  }

  core::Error ReadHeader() override {
    int err = 0;
    gif_ = DGifOpen(&reader_, Read, &err);
    if (gif_ == nullptr) return failure(err);
    size_ = {gif_->SWidth, gif_->SHeight};
    return {};
  }

  core::Result<Image> Decode(Size cover) override {
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return failure(gif_->Error);
      switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
          return decodeFrame(transparent, cover);
        case EXTENSION_RECORD_TYPE: {
          int code = 0;
          GifByteType* ext = nullptr;
          if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return failure(gif_->Error);
          GraphicsControlBlock gcb{};
          if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 &&
              DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
            transparent = gcb.TransparentColor;
          }
          while (ext != nullptr) {
            if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return failure(gif_->Error);
          }
          break;
        }
        default:
          return BadImage("gif: no image");
      }
    }
  }

 private:
  static int Read(GifFileType* g, GifByteType* buf, int len) {
    if (len <= 0) return 0;
    auto* r = static_cast<Reader*>(g->UserData);
    return static_cast<int>(r->Read(std::span<uint8_t>(buf, static_cast<std::size_t>(len))));
  }

  core::Result<Image> decodeFrame(int transparent, Size cover) {
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return failure(gif_->Error);
    const GifImageDesc d = gif_->Image;
    // The frame must lie on the screen whose size was checked against the pixel limit.
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 || d.Width > size_.width - d.Left ||
        d.Height > size_.height - d.Top) {
      return BadImage("gif: frame outside the screen");
    }
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif_->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return BadImage("gif: no colour table");

    // The screen is sampled row by row like the frame: a large screen around a small
    // frame costs no more than a small one.
    auto sampler = RowSampler::New(size_, SampledSize(size_, cover));
    if (!sampler.ok()) return sampler.error();
    const std::size_t screenRow = static_cast<std::size_t>(size_.width) * 4;
    std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[static_cast<std::size_t>(d.Width)]);
    std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[screenRow]);
    if (!line || !rgba) return BadImage("gif: out of memory");
    std::memset(rgba.get(), 0, screenRow);

    // Interlaced frames store every 8th row from 0, every 8th from 4, every 4th from 2,
    // then every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
      const int start = d.Interlace ? kStart[p] : 0;
      const int step = d.Interlace ? kStep[p] : 1;
      for (int y = start; y < d.Height; y += step) {
        if (DGifGetLine(gif_, line.get(), d.Width) == GIF_ERROR) return failure(gif_->Error);
        if (!sampler->Wants(d.Top + y)) continue;
        uint8_t* o = rgba.get() + static_cast<std::size_t>(d.Left) * 4;
        for (int x = 0; x < d.Width; ++x, o += 4) {
          const int i = line[static_cast<std::size_t>(x)];
          if (i == transparent || i >= map->ColorCount) {
            std::memset(o, 0, 4);  // stays transparent
            continue;
          }
          const GifColorType& c = map->Colors[i];
          o[0] = c.Red;
          o[1] = c.Green;
          o[2] = c.Blue;
          o[3] = 255;
        }
        sampler->Put(d.Top + y, rgba.get());
      }
    }
    return sampler->Take();
  }

  static core::Error failure(int err) {
    const char* text = GifErrorString(err);
    return BadImage(fmt::format("gif: {}", text != nullptr ? text : "error"));
  }

  Reader reader_;
  GifFileType* gif_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> NewGifDecoder(Source& src) { return std::make_unique<GifDecoder>(src); }

}  // namespace qmh::thumb
