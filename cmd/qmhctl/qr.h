// QR codes for the terminal: the module matrix of a text, drawn with half blocks so one
// character cell holds two modules, one above the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmh::ctl {

// Square module matrix, row by row; true is a dark module. No quiet zone.
struct QRMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The code of `text`, all of it in 8-bit mode at error correction level M, in the
// smallest version it fits.
core::Result<QRMatrix> EncodeQR(std::string_view text);

// Modules of quiet zone drawn around the code.
inline constexpr int kQuietZone = 4;

enum class QRStyle {
  // Black on bright white forced with ANSI colours, so the code reads the same on a
  // dark and a light terminal.
  kTerminal,
  // Dark modules as blocks, light ones as blanks: for files and pipes.
  kPlain,
};

// The matrix with its quiet zone as lines of "▀", "▄", "█" and " "; each line ends in
// "\n" (in kTerminal after resetting the colours, so no colour spills into the next
// line). An odd last row is paired with a light one.
std::string RenderQR(const QRMatrix& m, QRStyle style);

}  // namespace qmh::ctl
