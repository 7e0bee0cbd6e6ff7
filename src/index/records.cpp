/*
 * Turns stored modification seconds into a local core::Time and writes File and CatCount as JSON
 * objects with a fixed key order. LocalTime clamps the seconds first, then takes the zone offset
 * the C library reports for that instant.
 */
#include "index/records.h"

#include <ctime>

namespace qmh::index {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, less a day for any zone offset.
constexpr int64_t kMinUnix = -62167219200 + 86400;
// The day of margin keeps the clamped instant, plus any zone offset, inside years 0..9999.
constexpr int64_t kMaxUnix = 253402300799 - 86400;

int32_t localOffset(int64_t sec) {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // If localtime_r fails, the offset is 0 and the time is written as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

core::Time LocalTime(int64_t unixSec) {
  // The clamp comes before localOffset, so the time_t it converts stays within the supported
  // years.
  if (unixSec < kMinUnix) unixSec = kMinUnix;
  if (unixSec > kMaxUnix) unixSec = kMaxUnix;
  return core::Time::FromUnix(unixSec, 0, localOffset(unixSec));
}

void to_json(core::OrderedJson& j, const File& f) {
  j = core::ObjectWriter()
          .field("folder", f.Folder)
          .field("rel", f.Rel)
          .field("name", f.Name)
          .field("cat", f.Cat)
          .field("size", f.Size)
          .field("mtime", f.MTime)
          .take();
}

void to_json(core::OrderedJson& j, const CatCount& c) {
  j = core::ObjectWriter().field("cat", c.Cat).field("count", c.Count).field("size", c.Size).take();
}

}  // namespace qmh::index
