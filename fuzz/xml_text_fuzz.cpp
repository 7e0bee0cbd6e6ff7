// Arbitrary bytes as an XML member of an office document, handed to the parser in
// pieces: whatever the markup, the text must come out bounded and, once clipped,
// valid UTF-8 within the stored limit.
//
// Input: byte 0 picks the piece size, the rest is the document.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "index/text/clip.h"
#include "index/text/limits.h"
#include "index/text/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh::index::text;
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] * 97u;  // 1 .. 24736 bytes
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t pos = 0;
  std::string acc;
  XmlText(
      [&](std::span<char> buf) -> std::ptrdiff_t {
        const std::size_t n = std::min({buf.size(), piece, doc.size() - pos});
        std::memcpy(buf.data(), doc.data() + pos, n);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      acc);
  // Text never exceeds what was read: each byte gives at most one character, and
  // each end tag (three bytes at least) one space.
  if (acc.size() > 4 * doc.size() + 16) std::abort();
  const std::string clipped = Clip(acc);
  if (clipped.size() > kMaxText || !qmh::core::ValidUTF8(clipped)) std::abort();
  return 0;
}
