/*
 * Parses and prints durations in Go's text form as signed 64-bit nanosecond counts. ParseDuration
 * reads the text one number-and-unit pair at a time and adds each pair's magnitude into an
 * unsigned total capped at 2^63, so that INT64_MIN is reachable with a minus sign, and applies the
 * sign at the end. FormatDuration picks the ns, µs, ms or h/m/s form by magnitude and trims
 * trailing zeros of the fraction through FractionDigits.
 */
#include "duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace qmh::clouddev {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // also U+00B5, U+03BC
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

core::Error Invalid(std::string_view text) {
  return core::Error::New(fmt::format("time: invalid duration \"{}\"", text));
}

// Digits after the point, dropped once more would overflow the scale.
std::string FractionDigits(uint64_t frac, int digits) {
  // The remainder is zero-padded to the unit's digit count and its trailing zeros are cut, e.g.
  // 500000000 with 9 digits gives "500000000", then "5", then ".5". A zero remainder gives no
  // fraction at all.
  std::string s = fmt::format("{:0{}}", frac, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

}  // namespace

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "-0" and "+0" are the only texts accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  // Empty text, or a bare sign, is refused.
  if (s.empty()) return Invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    bool any = false;
    while (!s.empty() && IsDigit(s[0])) {
      // Keeps whole * 10 + 9 within 2^63 so the accumulator never wraps; the nineteen nines of
      // "9999999999999999999h" stop here.
      if (whole > (kMaxMagnitude - 9) / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      any = true;
    }
    uint64_t frac = 0;
    long double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && IsDigit(s[0])) {
        // Fraction digits beyond 18, or beyond what frac can hold, are still consumed but no
        // longer counted. scale stays 10 to the number of digits kept, so frac / scale is still
        // the fraction.
        if (!overflow && frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18L) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        } else {
          overflow = true;
        }
        s.remove_prefix(1);
        any = true;
      }
    }
    // A number needs a digit on at least one side of the point: ".s" fails, while ".5s" and "1.s"
    // pass.
    if (!any) return Invalid(text);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return core::Error::New(fmt::format("time: missing unit in duration \"{}\"", text));
    const uint64_t unit = UnitNanos(s.substr(0, u));
    if (unit == 0) {
      return core::Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", s.substr(0, u), text));
    }
    s.remove_prefix(u);
    // Refuses whole * unit above 2^63 before multiplying, so the product cannot wrap.
    if (whole > kMaxMagnitude / unit) return Invalid(text);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // Adds frac / scale of a unit, truncated toward zero. For "1.5h", frac is 5, scale is 10 and
      // the unit is 3.6e12 ns, so 1.8e12 is added to 3.6e12.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(unit) / scale);
      if (v > kMaxMagnitude) return Invalid(text);
    }
    total += v;
    if (total > kMaxMagnitude) return Invalid(text);
  }
  // A magnitude of exactly 2^63 fits only as INT64_MIN, and negating it as int64 would overflow.
  if (neg) return std::chrono::nanoseconds(total == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                                                 : -static_cast<int64_t>(total));
  // A positive total must fit int64. "2562047h47m16.854775808s" reaches 2^63 and fails here, while
  // one nanosecond less passes.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const std::string sign = n < 0 ? "-" : "";
  // The negation is done in unsigned arithmetic, so INT64_MIN becomes 2^63 without signed
  // overflow.
  const uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000) return fmt::format("{}{}ns", sign, u);
  if (u < 1'000'000) return fmt::format("{}{}{}µs", sign, u / 1'000, FractionDigits(u % 1'000, 3));
  if (u < 1'000'000'000) return fmt::format("{}{}{}ms", sign, u / 1'000'000, FractionDigits(u % 1'000'000, 6));
  const uint64_t secs = u / 1'000'000'000;
  const std::string frac = FractionDigits(u % 1'000'000'000, 9);
  // For 3601s, h=1, m=0, s=1, which gives "1h0m1s". Once hours are shown, minutes and seconds are
  // printed even when zero.
  const uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}{}s", sign, h, m, s, frac);
  if (m > 0) return fmt::format("{}{}m{}{}s", sign, m, s, frac);
  return fmt::format("{}{}{}s", sign, s, frac);
}

}  // namespace qmh::clouddev
