/*
 * Exercises the pool and statements on a database in a temporary folder. Covers the connection cap
 * and hand-over to a waiter, per-connection setup, literal file paths, open errors, statement
 * caching and reset, bind counting, rollback, reuse after Reset, and Close waiting for leases.
 */
#include "index/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "index/testing.h"

namespace qmh::index {
namespace {

using testing::TempDir;

// Upper bound for waits that should finish, so a hang fails the test instead of blocking it.
constexpr auto kDeadline = std::chrono::seconds(10);

// Uses EXPECT because ASSERT cannot be used in a function returning a value; a failed open is
// reported here before value() is taken.
std::unique_ptr<Db> openDb(const TempDir& dir, int maxConns = 4) {
  auto db = Db::Open(dir.at("t.db"), maxConns);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return std::move(db).value();
}

TEST(Db, AtMostMaxConnectionsAndWaitersGetTheNextFreeOne) {
  TempDir dir;
  auto db = openDb(dir);
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    auto c = db->Acquire();
    ASSERT_TRUE(c.ok()) << c.error().text();
    held.push_back(std::move(c).value());
  }
  EXPECT_EQ(db->openConns(), 4);
  // The fifth Acquire runs on another thread because it must block; the zero-length wait shows it
  // is still waiting.
  auto fifth = std::async(std::launch::async, [&] {
    auto c = db->Acquire();
    return c.ok() ? c->handle() : nullptr;
  });
  EXPECT_NE(fifth.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The handle is recorded before the lease is dropped, so the waiter can be shown to receive that
  // same connection.
  sqlite3* given = held.back().handle();
  held.pop_back();
  ASSERT_EQ(fifth.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(fifth.get(), given);  // the connection that came back, not a fifth one
  EXPECT_EQ(db->openConns(), 4);
}

// All four leases are held so each Acquire yields a different connection: the first comes from
// Open, the other three are opened by Acquire.
TEST(Db, EveryConnectionIsSetUp) {
  TempDir dir;
  auto db = openDb(dir);
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    auto c = db->Acquire();
    ASSERT_TRUE(c.ok());
    auto st = c->Prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Int(0), kBusyTimeoutMs) << "connection " << i;
    auto cache = c->Prepare("PRAGMA cache_size");
    ASSERT_TRUE(cache.ok());
    ASSERT_TRUE(cache->Step().value_or(false));
    // cache_size reads back negative, the form that gives the size in KiB.
    EXPECT_EQ(cache->Int(0), -kCacheKiB) << "connection " << i;
    held.push_back(std::move(c).value());
  }
}

TEST(Db, PathIsAFileNameNotAURI) {
  TempDir dir;
  // Characters that carry options in a URI. mode=ro would make the database read-only, so a
  // successful write shows they were not parsed.
  const std::string path = dir.at("a?mode=ro&vfs=x#b.db");
  auto db = Db::Open(path, 2);
  ASSERT_TRUE(db.ok()) << db.error().text();
  {
    auto c = (*db)->Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);")) << "writable";
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE((*db)->Close());
}

TEST(Db, OpenInMissingFolderFails) {
  TempDir dir;
  auto db = Db::Open(dir.at("missing/t.db"), 4);
  ASSERT_FALSE(db.ok());
  const auto* code = db.error().As<SqliteCode>();
  ASSERT_NE(code, nullptr);
  // Masking with 0xff keeps the primary code, since connections report extended codes.
  EXPECT_EQ(code->code & 0xff, SQLITE_CANTOPEN);
}

TEST(Db, SameStatementTwiceAtOnceOnOneConnection) {
  TempDir dir;
  auto db = openDb(dir);
  auto c = db->Acquire();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);"));
  const char* sql = "SELECT x FROM t ORDER BY x";
  auto outer = c->Prepare(sql);
  ASSERT_TRUE(outer.ok());
  std::vector<std::pair<int64_t, int64_t>> pairs;
  while (outer->Step().value_or(false)) {
    // While the outer statement is mid-iteration its cached copy is busy, so both iterate
    // independently: 3 outer rows times 3 inner rows give 9 pairs.
    auto inner = c->Prepare(sql);  // the cached one is busy: a separate statement
    ASSERT_TRUE(inner.ok());
    while (inner->Step().value_or(false)) pairs.emplace_back(outer->Int(0), inner->Int(0));
  }
  EXPECT_EQ(pairs.size(), 9u);
  // A cached statement comes back reset, its bindings cleared.
  {
    auto st = c->Prepare("SELECT ?");
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(st->Bind({int64_t{7}}));
    ASSERT_TRUE(st->Step().value_or(false));
  }
  // The same text gets the cached statement freed at the end of the block; the NULL column shows
  // the earlier 7 was unbound.
  auto st = c->Prepare("SELECT ?");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->ColumnType(0), SQLITE_NULL);
}

TEST(Db, BindCountMustMatch) {
  TempDir dir;
  auto db = openDb(dir);
  auto c = db->Acquire();
  ASSERT_TRUE(c.ok());
  // Zero, one and three arguments for two parameters must each fail.
  const std::vector<std::vector<Arg>> cases = {{}, {int64_t{1}}, {int64_t{1}, "x", "y"}};
  for (const auto& args : cases) {
    auto st = c->Prepare("SELECT ?, ?");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->Bind(args)) << args.size();
  }
  EXPECT_TRUE(c->Prepare("SELECT 1; SELECT 2").error()) << "one statement per text";
  EXPECT_TRUE(c->Prepare("SELEC 1").error());
  // Empty text prepares to no statement and is refused.
  EXPECT_TRUE(c->Prepare("").error());
}

TEST(Db, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = openDb(dir);
  auto c = db->Acquire();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  {
    // This transaction is dropped uncommitted, so its 1 is rolled back and only 2 remains.
    auto tx = Tx::Begin(*c);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(c->Run("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = Tx::Begin(*c);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(c->Run("INSERT INTO t VALUES(2)"));
    ASSERT_FALSE(tx->Commit());
  }
  auto st = c->Prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "2");
}

TEST(Db, StatementRunsAgainAfterReset) {
  TempDir dir;
  auto db = openDb(dir);
  auto c = db->Acquire();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  auto st = c->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_TRUE(st.ok());
  // Reset before each Bind rearms the statement after the previous Run; 1 + 2 + 3 gives 6.
  for (int64_t i = 1; i <= 3; ++i) {
    st->Reset();
    ASSERT_FALSE(st->Bind({i}));
    ASSERT_FALSE(st->Run()) << i;
  }
  auto sum = c->Prepare("SELECT sum(x) FROM t");
  ASSERT_TRUE(sum.ok());
  ASSERT_TRUE(sum->Step().value_or(false));
  EXPECT_EQ(sum->Int(0), 6);
}

TEST(Db, CloseWaitsForLeasesThenRefuses) {
  TempDir dir;
  auto db = openDb(dir);
  std::optional<Conn> lease;
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c.ok());
    lease.emplace(std::move(c).value());
  }
  // Close must block while the lease is held. Dropping the lease lets it finish, after which
  // Acquire returns ErrClosed and a second Close returns no error.
  auto closing = std::async(std::launch::async, [&] { return db->Close(); });
  EXPECT_NE(closing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  lease.reset();
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(closing.get());
  auto c = db->Acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ErrClosed);
  EXPECT_FALSE(db->Close()) << "second close";
}

}  // namespace
}  // namespace qmh::index
