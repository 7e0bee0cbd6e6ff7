// JPEG through libjpeg(-turbo). libjpeg reports fatal errors through a callback that must
// not return; it jumps back (longjmp) to a guard around each group of libjpeg calls. The
// frames it skips are libjpeg's own and small lambdas with trivially destructible
// locals, so no C++ destructor is bypassed; everything owned lives outside the guard.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>

#include "thumb/decoder.h"
#include "thumb/reader.h"
#include "thumb/sampler.h"
#include "thumb/thumb.h"

namespace qmh::thumb {

namespace {

// Progressive files are decoded scan by scan over the whole image; real ones have a
// dozen or so scans, hostile ones can have thousands of tiny ones.
constexpr int kMaxScans = 150;
// Files of several scans (progressive ones among them) keep every coefficient of the
// image until the last scan, at any output scale: 128 bytes per 8 x 8 block of each
// component, 3 bytes a pixel with the usual chroma subsampling (an 11-megapixel
// progressive photo), 8 for CMYK. Larger ones are refused before libjpeg allocates.
constexpr uint64_t kMaxCoefficientBytes = 32u << 20;
// All of libjpeg's memory: the coefficients, and rows at the output scale besides.
// Beyond it libjpeg would need a temporary file, which it has not, and fails.
constexpr long kMaxDecoderMemory = 48L << 20;
// Rows read from libjpeg at a time.
constexpr JDIMENSION kRowBatch = 16;

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  bool eof;        // the file ended and an end marker was made up
  bool truncated;  // image data was still missing at that end
};

[[noreturn]] void OnFatal(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

// Warnings (corrupt but decodable data) are tolerated and kept off stderr, except
// entropy data cut short by the end of the file: a truncated file.
void OnMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  ++c->err->num_warnings;
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  if (e->eof && c->err->msg_code == JWRN_HIT_MARKER) e->truncated = true;
}
void OnOutput(j_common_ptr) {}

void InitErrors(ErrorMgr& e) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = OnFatal;
  e.pub.emit_message = OnMessage;
  e.pub.output_message = OnOutput;
  e.text[0] = '\0';
  e.eof = false;
  e.truncated = false;
}

// Runs `fn` with the jump target set; false when libjpeg failed or `fn` returned false.
template <class Fn>
bool Guarded(ErrorMgr& e, Fn&& fn) {
  if (setjmp(e.jump) != 0) return false;
  return fn();
}

struct SourceMgr {
  jpeg_source_mgr pub;
  Reader* reader;
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// At the end of the file an end-of-image marker is made up, as libjpeg's own sources do:
// many files lack theirs. Whether image data was still missing shows in OnMessage.
boolean FillInput(j_decompress_ptr c) {
  static const JOCTET kEoi[] = {0xFF, JPEG_EOI};
  auto* s = reinterpret_cast<SourceMgr*>(c->src);
  const std::span<const uint8_t> chunk = s->reader->Next();
  if (chunk.empty()) {
    if (s->reader->failed()) ERREXIT(c, JERR_FILE_READ);
    reinterpret_cast<ErrorMgr*>(c->err)->eof = true;
    s->pub.next_input_byte = kEoi;
    s->pub.bytes_in_buffer = sizeof kEoi;
    return TRUE;
  }
  s->pub.next_input_byte = chunk.data();
  s->pub.bytes_in_buffer = chunk.size();
  return TRUE;
}

void SkipInput(j_decompress_ptr c, long n) {
  if (n <= 0) return;
  auto* s = reinterpret_cast<SourceMgr*>(c->src);
  const auto un = static_cast<unsigned long>(n);
  if (un <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += un;
    s->pub.bytes_in_buffer -= un;
    return;
  }
  s->reader->Skip(un - s->pub.bytes_in_buffer);
  s->pub.bytes_in_buffer = 0;
}

struct ProgressMgr {
  jpeg_progress_mgr pub;
  ErrorMgr* err;
};

void OnProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number <= kMaxScans) return;
  auto* p = reinterpret_cast<ProgressMgr*>(c->progress);
  std::snprintf(p->err->text, sizeof p->err->text, "more than %d scans", kMaxScans);
  std::longjmp(p->err->jump, 1);
}

// CMYK as libjpeg gives it to RGB with full alpha, in place. Adobe's files store the
// inks inverted (255 = no ink), the usual case.
void CmykToRgb(Image& img, bool inverted) {
  uint8_t* p = img.data();
  const std::size_t n = static_cast<std::size_t>(img.width()) * static_cast<std::size_t>(img.height());
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[0] = static_cast<uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

// What libjpeg allocates for them: each component's blocks, rounded up to whole
// sampling units.
uint64_t CoefficientBytes(const jpeg_decompress_struct& c) {
  auto roundUp = [](uint64_t n, int unit) {
    const uint64_t u = unit > 0 ? static_cast<uint64_t>(unit) : 1;
    return (n + u - 1) / u * u;
  };
  uint64_t total = 0;
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& comp = c.comp_info[i];
    total += roundUp(comp.width_in_blocks, comp.h_samp_factor) * roundUp(comp.height_in_blocks, comp.v_samp_factor) *
             sizeof(JBLOCK);
  }
  return total;
}

class JpegDecoder final : public Decoder {
 public:
  JpegDecoder(Source& src, bool dctScaling) : reader_(src), dctScaling_(dctScaling) {
    InitErrors(err_);
    cinfo_.err = &err_.pub;
  }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  core::Error ReadHeader() override {
    created_ = true;  // destroying a half-made struct is safe: its memory manager is checked
    const bool ok = Guarded(err_, [this] {
      jpeg_create_decompress(&cinfo_);
      cinfo_.mem->max_memory_to_use = kMaxDecoderMemory;
      src_.pub.init_source = InitSource;
      src_.pub.fill_input_buffer = FillInput;
      src_.pub.skip_input_data = SkipInput;
      src_.pub.resync_to_restart = jpeg_resync_to_restart;
      src_.pub.term_source = TermSource;
      src_.pub.next_input_byte = nullptr;
      src_.pub.bytes_in_buffer = 0;
      src_.reader = &reader_;
      cinfo_.src = &src_.pub;
      progress_.pub.progress_monitor = OnProgress;
      progress_.err = &err_;
      cinfo_.progress = &progress_.pub;
      return jpeg_read_header(&cinfo_, TRUE) == JPEG_HEADER_OK;
    });
    if (!ok) return failure();
    size_ = {static_cast<int>(cinfo_.image_width), static_cast<int>(cinfo_.image_height)};
    return {};
  }

  core::Result<Image> Decode(Size cover) override {
    const bool cmyk = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    cinfo_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBX;
    // The smallest n/8 whose output still reaches the cover size in both directions.
    bool multiScan = false;
    const bool sized = Guarded(err_, [&] {
      cinfo_.scale_denom = 8;
      for (unsigned n = dctScaling_ ? 1 : 8; n <= 8; ++n) {
        cinfo_.scale_num = n;
        jpeg_calc_output_dimensions(&cinfo_);
        if (cinfo_.output_width >= static_cast<JDIMENSION>(cover.width) &&
            cinfo_.output_height >= static_cast<JDIMENSION>(cover.height)) {
          break;
        }
      }
      multiScan = jpeg_has_multiple_scans(&cinfo_) != 0;
      return true;
    });
    if (!sized) return failure();
    if (multiScan && CoefficientBytes(cinfo_) > kMaxCoefficientBytes) {
      return core::Error::Wrap(fmt::format("jpeg: {} x {} pixels in several scans", size_.width, size_.height),
                               kTooManyPixels);
    }
    const Size scaled{static_cast<int>(cinfo_.output_width), static_cast<int>(cinfo_.output_height)};
    auto sampler = RowSampler::New(scaled, SampledSize(scaled, cover));
    if (!sampler.ok()) return sampler.error();
    Image& img = sampler->image();
    // Rows go straight into the image when it is kept whole, else through a batch buffer.
    const bool direct = img.size() == scaled;
    const std::size_t stride = static_cast<std::size_t>(scaled.width) * 4;
    std::unique_ptr<uint8_t[]> batch;
    if (!direct) {
      batch.reset(new (std::nothrow) uint8_t[stride * kRowBatch]);
      if (!batch) return BadImage("jpeg: out of memory");
    }
    uint8_t* const base = direct ? img.data() : batch.get();
    RowSampler* const rows = &*sampler;
    const bool ok = Guarded(err_, [&] {
      if (!jpeg_start_decompress(&cinfo_)) return false;
      if (cinfo_.output_width != static_cast<JDIMENSION>(scaled.width) ||
          cinfo_.output_height != static_cast<JDIMENSION>(scaled.height) || cinfo_.output_components != 4) {
        return false;
      }
      while (cinfo_.output_scanline < cinfo_.output_height) {
        JSAMPROW batchRows[kRowBatch];
        const JDIMENSION first = cinfo_.output_scanline;
        const JDIMENSION n = std::min<JDIMENSION>(kRowBatch, cinfo_.output_height - first);
        for (JDIMENSION i = 0; i < n; ++i) batchRows[i] = base + stride * (direct ? first + i : i);
        const JDIMENSION got = jpeg_read_scanlines(&cinfo_, batchRows, n);
        if (got == 0) return false;
        if (!direct) {
          for (JDIMENSION i = 0; i < got; ++i) rows->Put(static_cast<int>(first + i), batchRows[i]);
        }
      }
      return true;
    });
    // No jpeg_finish_decompress: what follows the last row (often a missing end marker)
    // does not matter once every row is there.
    if (!ok) return failure();
    if (err_.truncated) return BadImage("jpeg: file ends inside the image data");
    if (cmyk) CmykToRgb(img, cinfo_.saw_Adobe_marker);
    return sampler->Take();
  }

 private:
  core::Error failure() const {
    return BadImage(err_.text[0] != '\0' ? fmt::format("jpeg: {}", err_.text) : std::string("jpeg"));
  }

  Reader reader_;
  bool dctScaling_;
  ErrorMgr err_{};
  SourceMgr src_{};
  ProgressMgr progress_{};
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
};

}  // namespace

std::unique_ptr<Decoder> NewJpegDecoder(Source& src, bool dctScaling) {
  return std::make_unique<JpegDecoder>(src, dctScaling);
}

core::Result<core::Bytes> EncodeJpeg(const Image& img, int quality) {
  struct Job {
    ErrorMgr err{};
    jpeg_compress_struct c{};
    unsigned char* out = nullptr;  // malloc'd by libjpeg, grown as it writes
    unsigned long outSize = 0;
    bool created = false;
    ~Job() {
      if (created) jpeg_destroy_compress(&c);
      std::free(out);
    }
  } job;
  InitErrors(job.err);
  job.c.err = &job.err.pub;
  job.created = true;
  const bool ok = Guarded(job.err, [&] {
    jpeg_create_compress(&job.c);
    jpeg_mem_dest(&job.c, &job.out, &job.outSize);
    job.c.image_width = static_cast<JDIMENSION>(img.width());
    job.c.image_height = static_cast<JDIMENSION>(img.height());
    job.c.input_components = 4;
    job.c.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&job.c);
    jpeg_set_quality(&job.c, quality, TRUE);
    jpeg_start_compress(&job.c, TRUE);
    while (job.c.next_scanline < job.c.image_height) {
      JSAMPROW row = const_cast<uint8_t*>(img.row(static_cast<int>(job.c.next_scanline)));
      jpeg_write_scanlines(&job.c, &row, 1);
    }
    jpeg_finish_compress(&job.c);
    return true;
  });
  if (!ok) return core::Error::New(fmt::format("jpeg encode: {}", job.err.text));
  return core::Bytes(job.out, job.out + job.outSize);
}

}  // namespace qmh::thumb
