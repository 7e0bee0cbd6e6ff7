/*
 * Turns a text into a QR module matrix with libqrencode, then draws that matrix as text. Each
 * output line covers two module rows, using half-block characters, with a quiet zone of kQuietZone
 * light modules added on every side. Encoding and drawing are independent; RenderQR needs only a
 * QRMatrix.
 */
#include "qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "core/error.h"

namespace qmh::ctl {

namespace {

// ANSI SGR codes: 30 sets a black foreground and 107 a bright white background.
constexpr const char* kColours = "\x1b[30;107m";  // black on bright white
constexpr const char* kReset = "\x1b[0m";

}  // namespace

core::Result<QRMatrix> EncodeQR(std::string_view text) {
  if (text.empty()) return core::Error::New("qr: pusty tekst");
  // Cleared first so that a value left over from an earlier call is not read as the encoder's
  // cause.
  errno = 0;
  // Version 0 lets the library choose the smallest version that fits. The deleter frees the code
  // on every return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code) {
    // Text too long for any version at level M.
    if (errno == ERANGE) return core::Error::New("qr: tekst za długi na kod QR");
    // Falls back to EINVAL when the encoder failed without setting errno.
    return core::ErrnoError("qr", errno != 0 ? errno : EINVAL);
  }
  QRMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<std::size_t>(m.size) * m.size);
  // Bit 0 of each byte is the module's colour; the others describe its role.
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string RenderQR(const QRMatrix& m, QRStyle style) {
  // Example: version 1 is 21 modules wide, so side is 21 + 8 = 29. The last pair reads rows 28 and
  // 29; row 29 is outside, so dark() makes it light.
  const int side = m.size + 2 * kQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < m.size && y < m.size && m.at(x, y);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (style == QRStyle::kTerminal) out += kColours;
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y), bottom = dark(x, y + 1);
      out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    if (style == QRStyle::kTerminal) out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace qmh::ctl
