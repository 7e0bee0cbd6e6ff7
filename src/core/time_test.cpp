/*
 * Tests the time type against fixed RFC 3339 strings, the C library's gmtime_r, localtime_r and
 * strftime, and the system clock. Tables pair Unix seconds, nanoseconds and offsets with the
 * expected text, so each branch of Format is reached: fraction trimming, Z, signed offsets, day
 * rollover, leap and century years. Parse must give back the same fields. Two loops sweep wide
 * ranges of seconds, one against the C library and one for round trips over years 1 to 9999.
 * Local-time checks compare with localtime_r at run time, so they hold in any time zone.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace qmh::core {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  // This is minus 719162 days of 86400 seconds, the distance from the zero time back from the Unix
  // epoch.
  EXPECT_EQ(zero.unix(), -62135596800);
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  // Far outside the system clock's range: clamped, not overflowed.
  EXPECT_EQ(zero.ToSystem(), std::chrono::system_clock::time_point::min());
  // IsZero counts from year 1, so the Unix epoch is not zero.
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
}

TEST(TimeTest, Format) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t off;
    const char* want;
  };
  // +12:00 moves the date to the next day. -1 checks floor division before the epoch. 2000 is a
  // leap century, while 2100 goes from February 28 to March 1. -00:30 checks that the sign appears
  // when the hours are zero.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1136239445, 0, -7 * 3600, "2006-01-02T15:04:05-07:00"},
      {1136239445, 999999999, -7 * 3600, "2006-01-02T15:04:05.999999999-07:00"},
      {1136214245, 1, 0, "2006-01-02T15:04:05.000000001Z"},
      {1136214245, 120000000, 0, "2006-01-02T15:04:05.12Z"},
      {1136214245, 500000000, 5 * 3600 + 1800, "2006-01-02T20:34:05.5+05:30"},
      {1136214245, 0, 12 * 3600, "2006-01-03T03:04:05+12:00"},
      {-1, 0, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {4107542400, 0, 0, "2100-03-01T00:00:00Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {1700000000, 0, -30 * 60, "2023-11-14T21:43:20-00:30"},
      {0, 0, 14 * 3600, "1970-01-01T14:00:00+14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::FromUnix(c.sec, c.nsec, c.off).Format(), c.want);
  }
}

TEST(TimeTest, FromUnixNormalisesNanos) {
  // Minus one nanosecond borrows a second: 9 seconds and 999999999 ns.
  const Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.unix(), 9);
  EXPECT_EQ(t.nanos(), 999999999);
  EXPECT_EQ(Time::FromUnix(10, 2'000'000'001).unix(), 12);
  // -2000000001 ns floors to -3 seconds with 999999999 ns left, so 10 becomes 7.
  EXPECT_EQ(Time::FromUnix(10, -2'000'000'001).unix(), 7);
}

TEST(TimeTest, ParseValid) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nsec;
    int32_t off;
    const char* canonical;  // nullptr: the text itself
  };
  // canonical covers texts that Format writes differently, with trailing fraction zeros dropped
  // and zero offsets as Z; +23:59 is the widest offset Parse takes.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, nullptr},
      {"2006-01-02T15:04:05-07:00", 1136239445, 0, -25200, nullptr},
      {"2006-01-02T15:04:05.999999999+07:00", 1136189045, 999999999, 25200, nullptr},
      {"2006-01-02T15:04:05.1Z", 1136214245, 100000000, 0, nullptr},
      {"2006-01-02T15:04:05.120Z", 1136214245, 120000000, 0, "2006-01-02T15:04:05.12Z"},
      {"2006-01-02T15:04:05.000000000Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2024-02-29T23:59:59+23:59", 1709251199 - 86340, 0, 86340, nullptr},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, nullptr},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Time::Parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->unix(), c.unix) << c.text;
    EXPECT_EQ(r->nanos(), c.nsec) << c.text;
    EXPECT_EQ(r->offset(), c.off) << c.text;
    EXPECT_EQ(r->Format(), c.canonical ? c.canonical : c.text);
  }
}

TEST(TimeTest, ParseInvalid) {
  // Each entry breaks one rule: T and Z are case-sensitive, fields have a fixed width, the offset
  // needs its colon, fields stay in range, at most nine fraction digits, and no text before or
  // after.
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",            // no zone
      "2006-01-02 15:04:05Z",           // blank separator
      "2006-01-02t15:04:05Z",
      "2006-01-02T15:04:05z",
      "2006-1-02T15:04:05Z",
      "06-01-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-13-02T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-01-32T15:04:05Z",
      "2006-04-31T15:04:05Z",
      "2023-02-29T00:00:00Z",           // not a leap year
      "1900-02-29T00:00:00Z",           // century, not a leap year
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",           // no leap seconds
      "2006-01-02T15:04:05.Z",
      "2006-01-02T15:04:05.1234567890Z",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05Z ",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05ZZ",
      "2006-01-02T15:04:05+07:00:00",
      "2006-01-02T1a:04:05Z",
      "+006-01-02T15:04:05Z",
  };
  for (const char* c : cases) EXPECT_FALSE(Time::Parse(c).ok()) << c;
}

TEST(TimeTest, CivilDatesAgreeWithTimegm) {
  // Every 12 hours from 1901 to 2099 plus a few minutes: checks the day arithmetic
  // against the C library.
  for (int64_t s = -2145916800; s < 4102444800; s += 12 * 3600 + 7 * 60) {
    const std::time_t tt = static_cast<std::time_t>(s);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const Time t = Time::FromUnix(s, 0);
    ASSERT_EQ(t.Format(), want);
    auto back = Time::Parse(want);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->unix(), s);
  }
}

TEST(TimeTest, RoundTripAcrossAllYears) {
  // Covers years 1..9999, including dates before the Unix epoch.
  for (int64_t s = -62135596800; s < 253402300799; s += 86400 * 37 + 3671) {
    const Time t = Time::FromUnix(s, 123, 3600);
    auto back = Time::Parse(t.Format());
    ASSERT_TRUE(back.ok()) << t.Format();
    ASSERT_EQ(*back, t) << t.Format();
    // == ignores the offset, so it is checked on its own.
    ASSERT_EQ(back->offset(), 3600);
  }
}

TEST(TimeTest, Arithmetic) {
  const Time a = Time::FromUnix(100, 900'000'000);
  const Time b = a.Add(200ms);
  EXPECT_EQ(b.unix(), 101);
  EXPECT_EQ(b.nanos(), 100'000'000);
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  EXPECT_EQ(b.Add(-200ms), a);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Before(a));
  // Same instant written with different offsets.
  EXPECT_EQ(Time::FromUnix(100, 0, 3600), Time::FromUnix(100, 0, -3600));
  // The zero time is far enough away that the difference saturates.
  EXPECT_EQ(Time::FromUnix(0, 0).Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::FromUnix(0, 0)), std::chrono::nanoseconds::min());
}

TEST(TimeTest, SystemClockRoundTrip) {
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSystem(now);
  // FromSystem keeps nanoseconds, so the check is made at the clock's own resolution.
  EXPECT_EQ(t.ToSystem(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Both sides come from localtime_r for the same second, so they agree in any zone.
  EXPECT_EQ(t.offset(), tm.tm_gmtoff);
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(TimeTest, LocalStamp) {
  const Time t = Time::FromUnix(1136214245, 0);
  const std::time_t tt = 1136214245;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char want[64];
  std::strftime(want, sizeof want, "%Y%m%d-%H%M%S", &tm);
  EXPECT_EQ(LocalStamp(t, "%Y%m%d-%H%M%S"), want);
  EXPECT_EQ(LocalStamp(t, ""), "");
}

TEST(TimeTest, Json) {
  const Time t = Time::FromUnix(1136214245, 5000, -3600);
  nlohmann::json j = t;
  // 5000 ns is written as .000005, and -01:00 turns 15:04:05 UTC into 14:04:05.
  EXPECT_EQ(j, "2006-01-02T14:04:05.000005-01:00");
  EXPECT_EQ(j.get<Time>(), t);
  nlohmann::ordered_json o = t;
  EXPECT_EQ(o, "2006-01-02T14:04:05.000005-01:00");
  EXPECT_ANY_THROW(nlohmann::json("soon").get<Time>());
  // A number is not a string, so the conversion throws before any parsing.
  EXPECT_ANY_THROW(nlohmann::json(5).get<Time>());
}

}  // namespace
}  // namespace qmh::core
