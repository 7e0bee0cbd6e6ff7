/*
 * Encodes an 8-bit RGBA picture as PNG bytes in memory with libspng. It first checks that the
 * pixel buffer holds exactly width × height × 4 bytes.
 */
#include "ui/pngenc.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace qmh::ui {

core::Result<std::vector<uint8_t>> EncodePNG(const Rgba& img) {
  // A 3×2 picture needs 24 bytes. Zero or negative sides are refused before the multiplication is
  // reached.
  if (img.width <= 0 || img.height <= 0 ||
      img.px.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    return core::Error::New("png: zły rozmiar obrazu");
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return core::Error::New("png: brak pamięci");
  // The encoder writes into a buffer that libspng grows itself, and that buffer is fetched below
  // once encoding is finalized.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.width);
  ihdr.height = static_cast<uint32_t>(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) {
    rc = spng_encode_image(ctx.get(), img.px.data(), img.px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  if (rc != 0) return core::Error::New(std::string("png: ") + spng_strerror(rc));
  std::size_t len = 0;
  int err = 0;
  // From here on the buffer is the caller's to release: it is copied into the vector and then
  // freed.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr) return core::Error::New(std::string("png: ") + spng_strerror(err));
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

}  // namespace qmh::ui
