// SQLite access for the index: a pool of at most a few connections to one database
// file, each connection keeping its prepared statements for reuse. Readers run on any
// thread through the pool; the index serialises its writers itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qmh::index {

// The extended SQLite result code behind an error of this unit (found with As).
struct SqliteCode {
  int code = 0;
};

// Returned by Acquire once the pool is closed.
extern const core::Error ErrClosed;

// A value bound to a statement parameter.
using Arg = std::variant<int64_t, std::string>;

// Milliseconds a connection waits on a locked database before giving up.
inline constexpr int kBusyTimeoutMs = 5000;
// Page cache of each connection, in KiB. SQLite's default of 2 MiB is smaller than
// what one page of a category listing touches in a large index, so every listing would
// read its pages from the file again.
inline constexpr int kCacheKiB = 16384;
// Statements kept prepared per connection; further distinct texts are prepared per use.
inline constexpr std::size_t kStmtCacheMax = 64;

struct Connection;

// A prepared statement borrowed from a connection lease; reset (or finalised, when it
// is not cached) when dropped. Never outlives the lease it came from.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds every parameter in order; the count must match the statement's.
  core::Error Bind(const std::vector<Arg>& args);
  // Next row: true for a row, false when done.
  core::Result<bool> Step();
  // Steps until done (rows are ignored).
  core::Error Run();
  // Makes the statement ready to run again with new values.
  void Reset();

  int ColumnType(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ... (SQLITE_NULL = 5)
  int64_t Int(int col) const;
  std::string_view Text(int col) const;  // valid until the next Step
  std::string_view ColumnName(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* s, bool* busy) : db_(db), s_(s), busy_(busy) {}
  sqlite3* db_;
  sqlite3_stmt* s_;
  bool* busy_;  // the cache entry's flag; nullptr when the statement is not cached
};

class Db;

// One connection taken from the pool; goes back when dropped.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  // A prepared statement for this text, from the cache when possible.
  core::Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and runs one statement to its end.
  core::Error Run(std::string_view sql, const std::vector<Arg>& args = {});
  // Runs a script of several statements (no parameters).
  core::Error Exec(std::string_view script);
  int64_t Changes() const;
  int64_t LastInsertId() const;
  sqlite3* handle() const;

 private:
  friend class Db;
  Conn(Db* db, std::unique_ptr<Connection> c);
  Db* db_;
  std::unique_ptr<Connection> c_;
};

// A write transaction (BEGIN IMMEDIATE) on a lease; rolled back when dropped uncommitted.
class Tx {
 public:
  static core::Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();
  core::Error Commit();

 private:
  explicit Tx(Conn* c) : c_(c) {}
  Conn* c_;
};

class Db {
 public:
  // Opens (creating when missing) the database file at `path`, taken literally as a
  // file name, with at most `maxConns` connections. The first connection is opened at
  // once, so a path that cannot be opened fails here.
  static core::Result<std::unique_ptr<Db>> Open(const std::string& path, int maxConns);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A free connection, opening one while fewer than the maximum are open, otherwise
  // waiting for one to come back. ErrClosed after Close.
  core::Result<Conn> Acquire();
  // Waits until every lease is back, then closes all connections. Later calls do nothing.
  core::Error Close();

  const std::string& path() const { return path_; }
  int maxConns() const { return max_; }
  int openConns();

 private:
  friend class Conn;
  Db(std::string path, int maxConns);
  void release(std::unique_ptr<Connection> c);

  const std::string path_;
  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// The error of a failed SQLite call on `db` (its message) with the result code.
core::Error SqlError(sqlite3* db, int rc);

}  // namespace qmh::index
