// Wall-clock times with a zone offset, written and read as RFC 3339. Covers the zero
// time of year 1 ("0001-01-01T00:00:00Z"), which records use for "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::core {

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01T00:00:00Z

  static Time Now();  // with the local zone offset
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // local offset
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec = 0);

  bool IsZero() const;
  int64_t unix() const;       // seconds since 1970-01-01T00:00:00Z
  int32_t nanos() const { return nsec_; }
  int32_t offset() const { return off_; }  // seconds east of UTC used for writing
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  bool Before(const Time& o) const;
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const;
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }

  // RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
  // offset ("Z" when zero).
  std::string Format() const;
  static Result<Time> Parse(std::string_view text);

 private:
  // Seconds since 0001-01-01T00:00:00Z, so the zero value is the zero time.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t off_ = 0;
};

// The local time stamps used in file names and log lines.
std::string LocalStamp(const Time& t, const char* strftimeFormat);

}  // namespace qmh::core

// JSON: a time is its RFC 3339 text.
#include <nlohmann/json.hpp>
namespace qmh::core {
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);  // throws on bad text (inside ObjectReader)
void from_json(const nlohmann::ordered_json& j, Time& t);
}  // namespace qmh::core
