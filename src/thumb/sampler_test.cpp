#include "thumb/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qmh::thumb {
namespace {

TEST(SampledSize, WholeWithinTheBudgetElseDownToItButNotBelowTheCover) {
  struct Case {
    const char* name;
    Size full, cover, want;
  };
  const Case cases[] = {
      {"small: whole", {640, 480}, {256, 192}, {640, 480}},
      {"at the budget: whole", {3000, 2000}, {256, 170}, {3000, 2000}},
      {"square screen of a GIF bomb", {6324, 6324}, {256, 256}, {2449, 2449}},
      {"wide", {40000, 1000}, {256, 6}, {15491, 387}},
      {"thin strip", {65535, 600}, {2048, 18}, {25599, 234}},
      {"large box", {8000, 8000}, {2048, 2048}, {2449, 2449}},
  };
  for (const Case& c : cases) {
    const Size got = SampledSize(c.full, c.cover);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.width << " x " << got.height;
    EXPECT_GE(got.width, c.cover.width) << c.name;
    EXPECT_GE(got.height, c.cover.height) << c.name;
  }
}

// A source row holding its row number in red and its column number in green, so the
// image tells which source pixel every output pixel came from.
std::vector<uint8_t> Row(int w, int y) {
  std::vector<uint8_t> row(static_cast<std::size_t>(w) * 4);
  for (int x = 0; x < w; ++x) {
    uint8_t* p = &row[static_cast<std::size_t>(x) * 4];
    p[0] = static_cast<uint8_t>(y);
    p[1] = static_cast<uint8_t>(x);
    p[2] = 7;
    p[3] = 255;
  }
  return row;
}

TEST(RowSampler, TakesTheNearestRowsAndColumns) {
  struct Case {
    const char* name;
    Size full, out;
    std::vector<int> rows, cols;  // the source row and column of each output one
  };
  const Case cases[] = {
      {"same size", {4, 3}, {4, 3}, {0, 1, 2}, {0, 1, 2, 3}},
      {"halved", {8, 6}, {4, 3}, {1, 3, 5}, {1, 3, 5, 7}},
      {"a third, unevenly", {10, 7}, {3, 2}, {1, 5}, {1, 5, 8}},
      {"one pixel", {9, 9}, {1, 1}, {4}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = RowSampler::New(c.full, c.out);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Rows offered bottom up, as BMPs store them.
    for (int y = c.full.height - 1; y >= 0; --y) {
      const bool wanted = std::find(c.rows.begin(), c.rows.end(), y) != c.rows.end();
      EXPECT_EQ(s->Wants(y), wanted) << "row " << y;
      s->Put(y, Row(c.full.width, y).data());
    }
    const Image img = s->Take();
    ASSERT_EQ(img.size(), c.out);
    for (int j = 0; j < c.out.height; ++j) {
      for (int i = 0; i < c.out.width; ++i) {
        const uint8_t* p = img.row(j) + static_cast<std::size_t>(i) * 4;
        EXPECT_EQ(p[0], c.rows[static_cast<std::size_t>(j)]) << i << "," << j;
        EXPECT_EQ(p[1], c.cols[static_cast<std::size_t>(i)]) << i << "," << j;
      }
    }
  }
}

// An interlaced pass fills only some columns of a row; the rest of the output keeps
// what other passes put there, and rows never offered stay transparent black.
TEST(RowSampler, PassesFillTheirOwnColumns) {
  auto s = RowSampler::New({8, 4}, {4, 2});
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> even = Row(8, 1), odd = Row(8, 1);
  for (std::size_t x = 0; x < 8; ++x) {
    even[x * 4 + 2] = 10;
    odd[x * 4 + 2] = 20;
  }
  s->Put(1, even.data(), 0, 2);  // columns 0, 2, 4, 6: none of them sampled
  s->Put(1, odd.data(), 1, 2);   // columns 1, 3, 5, 7: all of them
  const Image img = s->Take();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(img.row(0)[i * 4 + 2], 20) << i;
    EXPECT_EQ(img.row(1)[i * 4 + 3], 0) << i;  // source row 3 never came
  }
}

TEST(RowSampler, RefusesAnOutputLargerThanItsSource) {
  EXPECT_FALSE(RowSampler::New({4, 4}, {5, 4}).ok());
  EXPECT_FALSE(RowSampler::New({4, 4}, {0, 4}).ok());
}

}  // namespace
}  // namespace qmh::thumb
