/*
 * Tests pageLimit and both query overloads, each as a table of cases. Hand-made rows show which
 * column values read and which fail the whole query. Statement errors come back to the caller. A
 * context that ends before or during an endless statement stops it with the context's own error,
 * and the same database then serves further queries, with or without a context.
 */
#include "index/query.h"

#include <gtest/gtest.h>

#include <functional>

#include "index/testing.h"

namespace qmh::index {
namespace {

// Only 1..500 pass through; 0, negatives, 501 and both int64 extremes all become 100.
TEST(PageLimit, Table) {
  const std::pair<int64_t, int64_t> cases[] = {
      {1, 1}, {100, 100}, {500, 500}, {0, 100}, {-1, 100}, {501, 100}, {1000, 100}, {INT64_MIN, 100}, {INT64_MAX, 100},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pageLimit(in), want) << in;
}

// Values a column may hold in a damaged or foreign database.
TEST(Query, RowsThatCannotBeRead) {
  testing::TempDir dir;
  auto db = Db::Open(dir.at("q.db"), 2);
  ASSERT_TRUE(db.ok());
  {
    auto c = (*db)->Acquire();
    ASSERT_TRUE(c.ok());
    // The columns have no declared types, so SQLite stores each value as given: text in size, a
    // real, or NULL anywhere.
    ASSERT_FALSE(c->Exec("CREATE TABLE r(folder, rel, name, cat, size, mtime)"));
  }
  struct Case {
    const char* values;
    bool ok;
    int64_t size;
  };
  const Case cases[] = {
      {"'f','r','n','c',5,1700000000", true, 5},
      {"'f','r','n','c','42',1700000000", true, 42},  // a number held as text still reads
      {"1,2,3,4,5,6", true, 5},                       // numbers read as text
      {"'f','r','n','c','4x',1", false, 0},
      {"'f','r','n','c','',1", false, 0},
      {"'f','r','n','c',1,'yesterday'", false, 0},
      {"'f','r','n','c',1.5,1", false, 0},
      {"NULL,'r','n','c',1,1", false, 0},
      {"'f','r','n','c',1,NULL", false, 0},
  };
  for (const auto& c : cases) {
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn.ok());
    // Each case empties the table first, so the query sees exactly one row.
    ASSERT_FALSE(conn->Exec(std::string("DELETE FROM r; INSERT INTO r VALUES(") + c.values + ")"));
    auto rows = query(**db, "SELECT folder, rel, name, cat, size, mtime FROM r", {});
    EXPECT_EQ(rows.ok(), c.ok) << c.values << ": " << rows.error().text();
    // Size is compared only when the query was meant to succeed and did.
    if (rows.ok() && c.ok) {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].Size, c.size) << c.values;
    }
  }
}

TEST(Query, StatementErrorsReachTheCaller) {
  testing::TempDir dir;
  auto db = Db::Open(dir.at("q.db"), 1);
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(query(**db, "SELECT * FROM nothing", {}).ok());
  // The sixth placeholder gets no argument here, so the query must fail; with one it reads.
  EXPECT_FALSE(query(**db, "SELECT 1,2,3,4,5,?", {}).ok()) << "missing argument";
  EXPECT_TRUE(query(**db, "SELECT 'a','b','c','d',1,?", {int64_t{2}}).ok());
}

// A statement that would never end stops with the context, and the connection it ran on
// serves the next query as usual.
TEST(Query, EndsWithItsContext) {
  testing::TempDir dir;
  auto db = Db::Open(dir.at("q.db"), 1);
  ASSERT_TRUE(db.ok());
  // The recursion has no end, and x < 0 never matches, so no row is ever returned; only an
  // interrupt ends it.
  constexpr std::string_view kEndless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT 'f','r','n','c',x,1 FROM c WHERE x < 0";
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<std::pair<core::Context, std::function<void()>>()> make;
    core::Error want;
  };
  const Case cases[] = {
      {"ended before", [] {
         auto c = core::Context::WithCancel(core::Context::Background());
         // Cancelled before the query starts.
         c.second();
         return c;
       }, core::kCanceled},
      {"ends while it runs", [] { return core::Context::WithTimeout(core::Context::Background(), 50ms); },
       core::kDeadlineExceeded},
  };
  for (const auto& tc : cases) {
    auto [ctx, cancel] = tc.make();
    auto rows = query(**db, ctx, kEndless, {});
    // Also releases the timeout context once the query has returned.
    cancel();
    ASSERT_FALSE(rows.ok()) << tc.name;
    EXPECT_TRUE(rows.error().Is(tc.want)) << tc.name << ": " << rows.error().text();
    // Both a plain and a context-bound query must succeed afterwards, showing the interrupted
    // statement left nothing behind.
    EXPECT_TRUE(query(**db, "SELECT 'a','b','c','d',1,2", {}).ok()) << tc.name;
    auto [live, end] = core::Context::WithCancel(core::Context::Background());
    EXPECT_TRUE(query(**db, live, "SELECT 'a','b','c','d',1,2", {}).ok()) << tc.name;
    end();
  }
}

}  // namespace
}  // namespace qmh::index
