#include "index/text/clip.h"

#include <algorithm>

#include "core/utf8.h"
#include "index/text/limits.h"

namespace qmh::index::text {

std::string Clip(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxText + 1));
  // Once the output holds more than kMaxText bytes the kept prefix is settled.
  while (!text.empty() && out.size() <= kMaxText) {
    const std::string_view good = core::ValidPrefix(text);
    out.append(good.substr(0, kMaxText + 1 - out.size()));
    text.remove_prefix(good.size());
    if (text.empty()) break;
    out += ' ';
    // Skip the whole run of undecodable bytes.
    while (!text.empty()) {
      const auto [r, n] = core::DecodeRune(text);
      if (n != 1 || r != core::kRuneError) break;
      text.remove_prefix(1);
    }
  }
  if (out.size() <= kMaxText) return out;
  std::size_t cut = kMaxText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace qmh::index::text
