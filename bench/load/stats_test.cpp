/*
 * Checks the nearest-rank Percentile on empty, tiny and hundred-value inputs. It also checks that
 * merging two Tallies sums requests, errors and bytes and yields rows only for the kinds that were
 * used.
 */
#include "stats.h"

#include <gtest/gtest.h>

namespace qmh::load {
namespace {

using std::chrono::milliseconds;

TEST(Percentile, NearestRank) {
  const std::vector<double> hundred = [] {
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i) v.push_back(i);
    return v;
  }();
  const struct {
    std::vector<double> sorted;
    double q, want;
  } cases[] = {
      {{}, 0.5, 0},
      {{7}, 0.5, 7},
      {{7}, 0.99, 7},
      {{1, 2}, 0.5, 1},
      {{1, 2, 3}, 0.5, 2},
      {hundred, 0.5, 50},
      {hundred, 0.99, 99},
      {hundred, 1.0, 100},
      {hundred, 0.0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Percentile(c.sorted, c.q), c.want) << c.sorted.size() << " q=" << c.q;
  }
}

TEST(Tally, MergesPhonesAndCountsFailuresAsRequests) {
  Tally a, b;
  a.Add(Kind::kRead, milliseconds(3), 100);
  a.Add(Kind::kRead, milliseconds(1), 50);
  b.Add(Kind::kRead, milliseconds(2), 25, true);
  b.Fail(Kind::kRead);
  b.Fail(Kind::kThumb);
  a.Merge(b);

  // Five requests come from three recorded reads plus two failures, because failures count as
  // requests.
  EXPECT_EQ(a.Requests(), 5);
  EXPECT_EQ(a.Errors(), 2);
  EXPECT_EQ(a.Bytes(Kind::kRead), 175);
  const auto rows = a.Rows();
  ASSERT_EQ(rows.size(), 2u);  // kinds never asked are left out
  // Thumb comes before read because rows follow the order of Kind, not the order of use.
  EXPECT_EQ(rows[0].kind, "thumb");
  EXPECT_EQ(rows[0].count, 0);
  EXPECT_EQ(rows[0].errors, 1);
  EXPECT_EQ(rows[1].kind, "read");
  EXPECT_EQ(rows[1].count, 3);
  EXPECT_EQ(rows[1].empty, 1);
  // The merged read latencies sort to 1, 2 and 3 ms. Rank ceil(0.5·3)=2 gives 2 ms, and rank
  // ceil(0.99·3)=3 gives 3 ms.
  EXPECT_DOUBLE_EQ(rows[1].p50ms, 2.0);
  EXPECT_DOUBLE_EQ(rows[1].p99ms, 3.0);
}

}  // namespace
}  // namespace qmh::load
