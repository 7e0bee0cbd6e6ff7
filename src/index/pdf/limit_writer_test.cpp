/*
 * Table tests of LimitWriter: each row feeds its writes in order, then checks the kept head, the
 * byte count, the truncated flag, and that Take hands over the same head.
 */
#include "index/pdf/limit_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmh::index::pdf {
namespace {

struct Case {
  const char* name;
  std::size_t limit;
  std::vector<std::string> writes;
  std::string kept;
  std::uint64_t total;
  bool truncated;
};

class LimitWriterCases : public ::testing::TestWithParam<Case> {};

TEST_P(LimitWriterCases, KeepsTheHeadAndCountsAll) {
  const Case& c = GetParam();
  LimitWriter w(c.limit);
  for (const auto& s : c.writes) w.Write(s);
  EXPECT_EQ(w.kept(), c.kept);
  EXPECT_EQ(w.total(), c.total);
  EXPECT_EQ(w.truncated(), c.truncated);
  EXPECT_EQ(w.Take(), c.kept);
}

// truncated means total > limit, so the exactly row fills the limit to the byte and is not
// truncated, while one byte more makes it so. zero_limit keeps nothing but still counts all 3
// bytes.
INSTANTIATE_TEST_SUITE_P(
    All, LimitWriterCases,
    ::testing::Values(Case{"nothing", 4, {}, "", 0, false},
                      Case{"under", 4, {"ab"}, "ab", 2, false},
                      Case{"exactly", 4, {"ab", "cd"}, "abcd", 4, false},
                      Case{"split_write", 4, {"abc", "def"}, "abcd", 6, true},
                      Case{"after_full", 4, {"abcd", "e", "fg"}, "abcd", 7, true},
                      Case{"empty_writes", 4, {"", "ab", ""}, "ab", 2, false},
                      Case{"zero_limit", 0, {"abc"}, "", 3, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qmh::index::pdf
