/*
 * Encodes text as a QR code with libqrencode and paints the modules into an Rgba picture.
 * QRDataURL then turns that picture into PNG bytes, encodes them as base64 and builds a data: URL.
 */
#include "ui/qrpicture.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "core/base64.h"

namespace qmh::ui {

namespace {
constexpr int kModule = 8;
constexpr int kQuiet = 4;
}  // namespace

core::Result<Rgba> QRPicture(std::string_view text) {
  // Version 0 lets the library pick the smallest version that fits the data at level M.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code) return core::ErrnoError("kod QR", errno);
  const int modules = code->width;
  Rgba img;
  // The side in pixels is (modules + 8) × 8, so 21 modules give 232.
  img.width = img.height = (modules + 2 * kQuiet) * kModule;
  img.px.assign(static_cast<std::size_t>(img.width) * img.height * 4, 255);
  for (int i = 0; i < modules; ++i) {
    for (int j = 0; j < modules; ++j) {
      // Bit 0 of a module byte marks it dark. Light modules keep the white that was filled in
      // above.
      if ((code->data[i * modules + j] & 1) == 0) continue;
      for (int y = (i + kQuiet) * kModule; y < (i + kQuiet + 1) * kModule; ++y) {
        for (int x = (j + kQuiet) * kModule; x < (j + kQuiet + 1) * kModule; ++x) {
          uint8_t* p = img.at(x, y);
          p[0] = 20, p[1] = 33, p[2] = 61, p[3] = 255;
        }
      }
    }
  }
  return img;
}

core::Result<std::string> QRDataURL(std::string_view text) {
  auto img = QRPicture(text);
  if (!img.ok()) return img.error();
  auto png = EncodePNG(*img);
  if (!png.ok()) return png.error();
  return "data:image/png;base64," + core::StdB64Encode(*png);
}

}  // namespace qmh::ui
