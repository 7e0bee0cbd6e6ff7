/*
 * Converts between an internal count of seconds and nanoseconds since 0001-01-01T00:00:00Z, Unix
 * seconds, the system clock and RFC 3339 text, using proleptic Gregorian day arithmetic.
 * Constructors fold whole seconds out of the nanoseconds and shift Unix seconds by a fixed epoch
 * difference. Comparison and subtraction look only at seconds and nanoseconds, while the stored
 * offset changes only the wall-clock fields Format writes. Format splits the offset-shifted
 * seconds into a day number and a second of day and maps the day through CivilFromDays; Parse
 * checks each field and maps back through DaysFromCivil. Local offsets and stamps come from
 * localtime_r, and JSON goes through Format and Parse.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace qmh::core {

namespace {

constexpr int64_t kSecPerDay = 86400;
// A 400-year cycle has 97 leap years, so 146097 days; the century and 4-year counts add 24 and 1
// leap days the same way.
constexpr int64_t kDaysPer400Years = 400 * 365 + 97;
constexpr int64_t kDaysPer100Years = 100 * 365 + 24;
constexpr int64_t kDaysPer4Years = 4 * 365 + 1;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400;
// 1969 * 365 + 492 - 19 + 4 = 719162 days, times 86400 gives 62135596800 seconds, the gap between
// Unix seconds and sec_.
constexpr int64_t kUnixToInternal = kUnixEpochDays * kSecPerDay;
constexpr int32_t kNanosPerSec = 1'000'000'000;

// Days before the first of each month in a common year.
constexpr std::array<int, 13> kDaysBefore = {0,   31,  59,  90,  120, 151, 181,
                                             212, 243, 273, 304, 334, 365};

// Rounds toward negative infinity, where C++ division truncates: FloorDiv(-1, 86400) first gets q
// = 0, sees a nonzero remainder with differing signs, and returns -1. Times before 1970 or before
// year 1 rely on this.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t y, int m) {
  if (m == 2 && IsLeap(y)) return 29;
  // Apart from a leap February, the length is the gap between consecutive entries: April is 120 -
  // 90 = 30.
  return kDaysBefore[m] - kDaysBefore[m - 1];
}

// Days since 0001-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  const int64_t n = y - 1;
  int64_t days = n * 365 + FloorDiv(n, 4) - FloorDiv(n, 100) + FloorDiv(n, 400);
  // The leap day lies in February, so it is added only for March onward.
  days += kDaysBefore[m - 1] + (m > 2 && IsLeap(y) ? 1 : 0);
  return days + d - 1;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t days) {
  // Whole 400-year cycles, then centuries, 4-year groups and years; the last unit of
  // each level is one day longer, so the quotient is capped.
  const int64_t cycles = FloorDiv(days, kDaysPer400Years);
  int64_t r = days - cycles * kDaysPer400Years;
  int64_t year = 1 + 400 * cycles;
  int64_t c = r / kDaysPer100Years;
  // For the last day of a cycle, r = 146096: c = 4 is capped to 3, leaving 36524; then f = 24
  // leaves 1460, y = 4 is capped to 3, leaving 365, which gives December 31 of year 400, a leap
  // year.
  if (c == 4) c = 3;
  r -= c * kDaysPer100Years;
  year += 100 * c;
  const int64_t f = r / kDaysPer4Years;
  r -= f * kDaysPer4Years;
  year += 4 * f;
  int64_t y = r / 365;
  if (y == 4) y = 3;
  r -= y * 365;
  year += y;
  // r is the day of the year, from 0.
  int month = 1;
  // Stops at the first month whose end is past r; in a leap year r = 59 passes January's 31 but
  // not February's 60, so month 2, day 59 - 31 + 1 = 29.
  while (month < 12) {
    const int next = kDaysBefore[month] + (month >= 2 && IsLeap(year) ? 1 : 0);
    if (r < next) break;
    ++month;
  }
  const int before = kDaysBefore[month - 1] + (month > 2 && IsLeap(year) ? 1 : 0);
  return {year, month, static_cast<int>(r - before) + 1};
}

int32_t LocalOffset(int64_t unixSec) {
  std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  // On failure the offset is 0, so the time is written as UTC; tm_gmtoff is seconds east of UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Reads exactly n decimal digits at pos.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Because the bounds are checked here, callers may pass positions past the end without checking
  // the length first.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const int64_t sec = FloorDiv(ns, kNanosPerSec);
  // Floor division keeps nsec non-negative before 1970: ns = -1 gives sec = -1 and nsec =
  // 999999999.
  const auto nsec = static_cast<int32_t>(ns - sec * kNanosPerSec);
  // The offset is looked up for this very second, so it follows daylight-saving changes.
  return FromUnix(sec, nsec, LocalOffset(sec));
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  Time t;
  // Floor division moves whole seconds out of nsec: -2000000001 gives -3, so sec drops by 3 and
  // nsec becomes 999999999.
  sec += FloorDiv(nsec, kNanosPerSec);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSec) * kNanosPerSec);
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = nsec;
  t.off_ = offsetSec;
  return t;
}

// The offset does not count, and FromUnix(0, 0) is not zero because its sec_ is 62135596800.
bool Time::IsZero() const { return sec_ == 0 && nsec_ == 0; }

int64_t Time::unix() const { return sec_ - kUnixToInternal; }

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  // The clock's nanosecond count spans about 1678..2262; the zero time and other far
  // dates are clamped instead of overflowing.
  using Dur = system_clock::duration;
  // The one-second margin leaves room for nsec_, which is under a second, when it is added.
  constexpr int64_t kMaxSec = std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count() - 1;
  const int64_t s = unix();
  if (s > kMaxSec) return system_clock::time_point::max();
  if (s < -kMaxSec) return system_clock::time_point::min();
  return system_clock::time_point(
      std::chrono::duration_cast<Dur>(std::chrono::seconds(s) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  const int64_t ns = d.count();
  // Division and remainder truncate toward zero, so the remainder carries ns's sign and n lies
  // strictly between -1e9 and 2e9; one carry or borrow restores 0..999999999. Example: 900000000
  // ns plus 200 ms gives n = 1100000000, so one more second and 100000000.
  t.sec_ += ns / kNanosPerSec;
  int64_t n = t.nsec_ + ns % kNanosPerSec;
  if (n >= kNanosPerSec) {
    ++t.sec_;
    n -= kNanosPerSec;
  } else if (n < 0) {
    --t.sec_;
    n += kNanosPerSec;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using std::chrono::nanoseconds;
  // Saturates like the difference of two far-apart times must.
  constexpr int64_t kLimit = INT64_MAX / kNanosPerSec - 1;
  const int64_t ds = sec_ - other.sec_;
  if (ds > kLimit) return nanoseconds::max();
  if (ds < -kLimit) return nanoseconds::min();
  return nanoseconds(ds * kNanosPerSec + (nsec_ - other.nsec_));
}

bool Time::Before(const Time& o) const {
  // Ordering by (sec_, nsec_) works because each path that sets nsec_ keeps it within
  // 0..999999999.
  return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
}

bool Time::Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

std::string Time::Format() const {
  // Unix 1136214245 at +12:00 lands past midnight, on 2006-01-03T03:04:05.
  const int64_t local = sec_ + off_;
  const int64_t days = FloorDiv(local, kSecPerDay);
  const int64_t sod = local - days * kSecPerDay;
  const Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                sod / 3600, sod / 60 % 60, sod % 60);
  if (nsec_ != 0) {
    // 120000000 becomes "120000000", then "12"; the trimming ends because nsec_ is nonzero.
    std::string frac = fmt::format("{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A zero offset is written as Z, so "+00:00" and "-00:00" both come back as Z.
  if (off_ == 0) {
    out += 'Z';
  } else {
    const int32_t a = off_ < 0 ? -off_ : off_;
    // The sign comes from off_ rather than the hours, so -1800 writes "-00:30".
    out += fmt::format("{}{:02d}:{:02d}", off_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("time: cannot parse \"{}\" as RFC 3339: {}", s, why));
  };
  int year, month, day, hour, minute, second;
  // Digits checks bounds, so the field reads may run before the size test; a short field, a sign
  // or a wrong separator fails here.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad("bad layout");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  // DaysIn applies the leap rule, so February 29 fails in 1900 and passes in 2000.
  if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  std::size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return bad("too many fractional digits");
      nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return bad("empty fraction");
    // Right-pads to nine digits: ".12" reads n = 2 and nsec = 12, which becomes 120000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Requires exactly a sign, two digits, a colon and two digits; the pos + 3 test keeps s[pos +
    // 3] in range.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    off = oh * 3600 + om * 60;
    if (s[pos] == '-') off = -off;
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != s.size()) return bad("extra text");
  Time t;
  // Subtracting the offset turns the written wall clock into the instant: 15:04:05-07:00 has off =
  // -25200, so 7 hours are added.
  t.sec_ = DaysFromCivil(year, month, day) * kSecPerDay + hour * 3600 + minute * 60 + second - off;
  t.nsec_ = nsec;
  t.off_ = off;
  return t;
}

std::string LocalStamp(const Time& t, const char* strftimeFormat) {
  if (strftimeFormat == nullptr || *strftimeFormat == '\0') return {};
  std::time_t tt = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return {};
  // strftime returns 0 both for "too small" and for an empty result; grow a few times.
  for (std::size_t cap = 64; cap <= 4096; cap *= 4) {
    std::string buf(cap, '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), strftimeFormat, &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return {};
}

void to_json(nlohmann::json& j, const Time& t) { j = t.Format(); }
void to_json(nlohmann::ordered_json& j, const Time& t) { j = t.Format(); }

namespace {
// JSON conversions report bad text by throwing; ObjectReader turns that into an error.
Time timeOrThrow(const std::string& text) {
  auto r = Time::Parse(text);
  if (!r.ok()) throw std::invalid_argument(r.error().text());
  return *r;
}
}  // namespace

// A non-string value throws from get_ref, and bad text throws invalid_argument, so either failure
// is an exception.
void from_json(const nlohmann::json& j, Time& t) { t = timeOrThrow(j.get_ref<const std::string&>()); }
void from_json(const nlohmann::ordered_json& j, Time& t) { t = timeOrThrow(j.get_ref<const std::string&>()); }

}  // namespace qmh::core
