// Strict Base64url decoding: whatever decodes must encode back to exactly the input,
// so no second spelling of the same bytes (padding, stray bits, other alphabets) is
// ever accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = qmh::proto::UnB64(input);
  if (!decoded.ok()) return 0;
  if (decoded->size() != size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1)) std::abort();
  if (qmh::proto::B64(*decoded) != input) std::abort();
  return 0;
}
