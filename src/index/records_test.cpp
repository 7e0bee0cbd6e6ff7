#include "index/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qmh::index {
namespace {

// Runs a test body in a fixed zone and restores the previous one.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(LocalTime, InTheLocalZone) {
  Zone z("Europe/Warsaw");
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970-01-01T01:00:00+01:00"},
      {1688212800, "2023-07-01T14:00:00+02:00"},  // summer time
      {1704067200, "2024-01-01T01:00:00+01:00"},
      // Beyond the years 0..9999 the time is held at the end, so it still writes.
      {INT64_MAX, "9999-12-30T23:59:59Z"},
      {INT64_MIN, "0000-01-02T00:00:00Z"},
  };
  for (const auto& [sec, want] : cases) {
    const core::Time t = LocalTime(sec);
    std::string got = t.Format();
    if (sec == INT64_MAX || sec == INT64_MIN) {
      // Zone rules for such years vary; compare the instant only.
      auto w = core::Time::Parse(want);
      ASSERT_TRUE(w.ok()) << want;
      EXPECT_TRUE(t.Equal(*w)) << sec << " gave " << got;
    } else {
      EXPECT_EQ(got, want) << sec;
    }
  }
}

TEST(RecordsJson, FileAndCatCount) {
  Zone z("UTC");
  const File f{"0b7c0f6e-0000-4000-8000-000000000001", "Zdjęcia/a.jpg", "a.jpg", "photos", 1234, LocalTime(1700000000)};
  EXPECT_EQ(core::DumpJson(core::OrderedJson(f)),
            R"({"folder":"0b7c0f6e-0000-4000-8000-000000000001","rel":"Zdjęcia/a.jpg","name":"a.jpg",)"
            R"("cat":"photos","size":1234,"mtime":"2023-11-14T22:13:20Z"})");
  const File empty{};
  EXPECT_EQ(core::DumpJson(core::OrderedJson(empty)),
            R"({"folder":"","rel":"","name":"","cat":"","size":0,"mtime":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(core::DumpJson(core::OrderedJson(CatCount{"photos", 3, 5000000000})),
            R"({"cat":"photos","count":3,"size":5000000000})");
}

}  // namespace
}  // namespace qmh::index
