/*
 * Table tests for ParseDuration and FormatDuration, including the INT64_MAX nanosecond limit and
 * refused forms, plus a check that formatted values parse back to the same duration.
 */
#include "duration.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"0", true, 0ns},
      {"15m", true, 15min},
      {"30s", true, 30s},
      {"1h30m", true, 90min},
      {"1.5h", true, 90min},
      {".5s", true, 500ms},
      {"1.s", true, 1s},
      {"500ms", true, 500ms},
      {"2us", true, 2us},
      {"2\xC2\xB5s", true, 2us},
      {"7ns", true, 7ns},
      {"-1m", true, -1min},
      {"+3s", true, 3s},
      {"1h2m3s4ms", true, 1h + 2min + 3s + 4ms},
      {"2562047h47m16.854775807s", true, std::chrono::nanoseconds(INT64_MAX)},
      {"2562047h47m16.854775808s", false, {}},
      {"9999999999999999999h", false, {}},
      {"", false, {}},
      {"-", false, {}},
      {"15", false, {}},  // only "0" goes without a unit
      {"m", false, {}},
      {".s", false, {}},
      {"1d", false, {}},
      {"1 m", false, {}},
      {"3s ", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // want is compared only when success was expected and happened; the line before already
    // reports a mismatch in success.
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(Duration, Format) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},       {15min, "15m0s"},  {90min, "1h30m0s"}, {30s, "30s"},   {1500ms, "1.5s"},
      {500ms, "500ms"},  {1500us, "1.5ms"}, {7ns, "7ns"},        {-1min, "-1m0s"}, {3601s, "1h0m1s"},
  };
  // The expected text doubles as the failure label.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Duration, FormatParsesBack) {
  // These values reach each FormatDuration branch. 1001us prints "1.001ms" and 25h+1ms prints
  // "25h0m0.001s", so zero-led fractions and hours past a day are checked too.
  for (std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{1ns, 999ns, 1001us, 61s, 25h + 1ms, -90s}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace qmh::clouddev
