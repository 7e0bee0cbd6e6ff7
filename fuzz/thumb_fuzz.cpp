// Arbitrary bytes as a picture file: making its thumbnail must fail or succeed cleanly,
// within the memory the size, pixel and decoded-pixel limits allow (the seeds include
// headers declaring pictures near those limits), and the orientation readers must
// stay within 1..8. The input is the file itself, so the seeds are ordinary images; the
// box side varies with the input's length to reach different scale paths.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "thumb/thumb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh::thumb;
  const std::span<const uint8_t> in(data, size);
  const int e = ExifOrientation(in);
  const int t = TiffOrientation(in);
  if (e < 1 || e > 8 || t < 1 || t > 8) std::abort();

  MemorySource src(in);
  auto thumb = MakeThumb(src, 8 + static_cast<int>(size % 250));
  if (thumb.ok() && (thumb->size() < 4 || (*thumb)[0] != 0xFF || (*thumb)[1] != 0xD8)) std::abort();
  return 0;
}
