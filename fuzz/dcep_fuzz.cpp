// DCEP messages arrive from the peer on any stream. Nothing may crash; an open that
// parses must encode back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmh::rtc;
  const std::span<const uint8_t> msg(data, size);
  auto type = DcepMessageType(msg);
  auto open = ParseDcepOpen(msg);
  if (!open.ok()) return 0;
  if (!type.ok() || *type != DcepType::kOpen) std::abort();
  if (CheckDcepOpen(*open)) std::abort();
  const qmh::core::Bytes wire = EncodeDcepOpen(*open);
  if (wire.size() != size || !std::equal(wire.begin(), wire.end(), data)) std::abort();
  return 0;
}
