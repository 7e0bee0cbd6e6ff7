/*
 * ListQuery cases compare the exact SQL and bound values, including text that would break quoted
 * SQL. The ListTest fixture inserts five rows whose mtimes fall from 500 to 100, so newest-first
 * order is alphabetical order. The fixture then checks filters, paging, limit clamping, a very
 * long category list and that read errors and a closed index reach the caller.
 */
#include "index/list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "index/testing.h"

namespace qmh::index {
namespace {

using testing::Row;
using Strings = std::vector<std::string>;

constexpr const char* kF = "11111111-1111-4111-8111-111111111111";
constexpr const char* kG = "22222222-2222-4222-8222-222222222222";

TEST(ListQuery, Table) {
  constexpr const char* kBase = "SELECT folder, rel, name, cat, size, mtime FROM files WHERE 1=1";
  constexpr const char* kTail = " ORDER BY mtime DESC LIMIT ? OFFSET ?";
  struct Case {
    std::string cats, folder;
    int64_t offset, limit;
    std::string where;
    std::vector<Arg> args;
  };
  const Case cases[] = {
      {"", "", 0, 50, "", {int64_t{50}, int64_t{0}}},
      {"", "", -3, 0, "", {int64_t{100}, int64_t{0}}},
      {"", "", 10, 1000, "", {int64_t{100}, int64_t{10}}},
      {"photos", "", 0, 500, " AND cat IN (?)", {"photos", int64_t{500}, int64_t{0}}},
      {"photos , videos", "", 0, 1, " AND cat IN (?,?)", {"photos", "videos", int64_t{1}, int64_t{0}}},
      {" music\t,\xc2\xa0pdf\xe3\x80\x80", kF, 5, 20, " AND cat IN (?,?) AND folder=?",
       {"music", "pdf", kF, int64_t{20}, int64_t{5}}},
      {",", "", 0, 1, " AND cat IN (?,?)", {"", "", int64_t{1}, int64_t{0}}},
      {"x') OR 1=1 --", "' OR ''='", 0, 1, " AND cat IN (?) AND folder=?",
       {"x') OR 1=1 --", "' OR ''='", int64_t{1}, int64_t{0}}},
  };
  for (const auto& c : cases) {
    const ListQuery q = listQuery(c.cats, c.folder, c.offset, c.limit);
    EXPECT_EQ(q.sql, kBase + c.where + kTail) << c.cats;
    EXPECT_EQ(q.args, c.args) << c.cats;
  }
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.idx) << t_.error.text();
    auto ids = testing::insert(t_.idx->db(), {
                                                 {kF, "a.jpg", 1, 500},
                                                 {kF, "b.mp4", 2, 400},
                                                 {kG, "c.jpg", 3, 300},
                                                 {kF, "d.pdf", 4, 200},
                                                 {kG, "e.mp3", 5, 100},
                                             });
    ASSERT_TRUE(ids.ok()) << ids.error().text();
  }
  // Only each row's path; a failed call records a test failure and returns an empty list.
  Strings list(const std::string& cats, const std::string& folder, int64_t offset, int64_t limit) {
    auto r = t_.idx->List(cats, folder, offset, limit);
    EXPECT_TRUE(r.ok()) << r.error().text();
    Strings out;
    if (r.ok()) {
      for (const auto& f : *r) out.push_back(f.Rel);
    }
    return out;
  }
  testing::TempIndex t_;
};

TEST_F(ListTest, Arguments) {
  struct Case {
    std::string cats, folder;
    int64_t offset, limit;
    Strings want;
  };
  const Case cases[] = {
      {"", "", 0, 100, {"a.jpg", "b.mp4", "c.jpg", "d.pdf", "e.mp3"}},
      {"photos", "", 0, 100, {"a.jpg", "c.jpg"}},
      {"photos , videos", "", 0, 100, {"a.jpg", "b.mp4", "c.jpg"}},
      {" videos,photos ", "", 0, 2, {"a.jpg", "b.mp4"}},
      {"photos", kG, 0, 100, {"c.jpg"}},
      {"", kF, 1, 100, {"b.mp4", "d.pdf"}},
      {"", "", -7, 2, {"a.jpg", "b.mp4"}},
      {"", "", 3, 0, {"d.pdf", "e.mp3"}},
      {"", "", 4, 1000, {"e.mp3"}},
      {"", "", 9, 10, {}},
      {"PHOTOS", "", 0, 100, {}},  // keys are exact
      {"nothing", "", 0, 100, {}},
      {",", "", 0, 100, {}},
      {"x') OR 1=1 --", "", 0, 100, {}},
      {"photos", "' OR ''='", 0, 100, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.cats, c.folder, c.offset, c.limit), c.want) << c.cats << " | " << c.folder << " | " << c.offset;
  }
}

TEST_F(ListTest, LimitOutsideRangeMeansHundred) {
  std::vector<Row> rows;
  // 120 photos plus a.jpg and c.jpg make 122, so a limit of 500 returns all of them; mtime 1000+i
  // makes p/119.png newest.
  for (int i = 0; i < 120; ++i) rows.push_back({kF, "p/" + std::to_string(i) + ".png", 1, 1000 + i});
  ASSERT_TRUE(testing::insert(t_.idx->db(), rows).ok());
  const std::pair<int64_t, std::size_t> cases[] = {{0, 100}, {-1, 100}, {501, 100}, {1000, 100}, {500, 122}, {3, 3}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(list("photos", "", 0, limit).size(), want) << limit;
  EXPECT_EQ(list("photos", "", 0, 1), Strings{"p/119.png"});
}

TEST_F(ListTest, ManyCategories) {
  std::string cats;
  // 1001 keys give 1001 placeholders in one IN list.
  for (int i = 0; i < 1000; ++i) cats += "x,";
  cats += "pdf";
  EXPECT_EQ(list(cats, "", 0, 10), Strings{"d.pdf"});
}

TEST_F(ListTest, ErrorsReachTheCaller) {
  {
    auto c = t_.idx->db().Acquire();
    ASSERT_TRUE(c.ok());
    // A text mtime makes a row that cannot be read; only listings that reach it fail, so photos
    // fails and videos does not.
    ASSERT_FALSE(c->Run("UPDATE files SET mtime='gestern' WHERE rel='c.jpg'"));
  }
  EXPECT_FALSE(t_.idx->List("photos", "", 0, 10).ok()) << "a row that cannot be read";
  EXPECT_TRUE(t_.idx->List("videos", "", 0, 10).ok());
  ASSERT_FALSE(t_.idx->Close());
  // A closed index fails reads rather than returning an empty page.
  EXPECT_FALSE(t_.idx->List("", "", 0, 10).ok()) << "closed";
}

}  // namespace
}  // namespace qmh::index
