/*
 * Wraps SQLite in a pool (Db) that lends out connections as Conn leases, which return themselves
 * when destroyed. Each connection caches prepared statements (Stmt) by exact SQL text, and Tx
 * wraps a write transaction. Db::Acquire reuses an idle Connection, opens a new one while fewer
 * than max_ exist, or else waits on cv_. A cached statement is lent with a pointer to its busy
 * flag, which Stmt's destructor clears after resetting it, so a text already in use gets a
 * separate uncached statement. Close waits until every opened connection is idle again, then
 * closes them all.
 */
#include "index/db.h"

#include <sqlite3.h>

#include <string>
#include <unordered_map>

static_assert(SQLITE_VERSION_NUMBER >= 3043000, "contentless_delete needs SQLite 3.43 or later");

namespace qmh::index {

using core::Error;
using core::Result;

const Error ErrClosed = Error::New("spis: baza danych zamknięta");

// One SQLite handle with its statement cache; busy marks an entry currently lent out as a Stmt.
struct Connection {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* h = nullptr;
  std::unordered_map<std::string, Cached> cache;

  // Finalises every cached statement first; sqlite3_close_v2 defers the real close while anything
  // still uses the handle instead of failing.
  ~Connection() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    if (h != nullptr) sqlite3_close_v2(h);
  }
  // Unlike the destructor, this reports failure. sqlite3_close refuses while statements remain
  // unfinalised; the handle is then passed to sqlite3_close_v2 and cleared either way, so the
  // destructor never closes it again.
  Error close() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    const int rc = sqlite3_close(h);
    if (rc != SQLITE_OK) {
      Error err = SqlError(h, rc);
      sqlite3_close_v2(h);  // frees it once whatever still holds it is gone
      h = nullptr;
      return err;
    }
    h = nullptr;
    return {};
  }
};

// Prefers the connection's latest message; with no handle, it uses SQLite's generic text for rc.
// The code travels as the SqliteCode detail.
Error SqlError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::WithDetail(msg != nullptr ? msg : "sqlite error", SqliteCode{rc});
}

namespace {

// On any failure c is dropped, and its destructor closes the handle that sqlite3_open_v2 may have
// set even on failure.
Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
  auto c = std::make_unique<Connection>();
  // A plain file name, never a URI: characters such as '?' or '#' in the data
  // folder's path must not turn into options.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &c->h, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqlError(c->h, rc);
    return err;
  }
  sqlite3_extended_result_codes(c->h, 1);
  sqlite3_busy_timeout(c->h, kBusyTimeoutMs);
  // A negative cache_size is read by SQLite as KiB rather than pages.
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
  if (const int prc = sqlite3_exec(c->h, cache.c_str(), nullptr, nullptr, nullptr); prc != SQLITE_OK) {
    return SqlError(c->h, prc);
  }
  return c;
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), busy_(o.busy_) {
  // Nulling s_ keeps the moved-from destructor from resetting or finalising the statement a second
  // time.
  o.s_ = nullptr;
  o.busy_ = nullptr;
}

// A cached statement is reset, unbound and marked free, so the next Prepare of the same text gets
// it clean; an uncached one is finalised.
Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (busy_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *busy_ = false;
  } else {
    sqlite3_finalize(s_);
  }
}

// Compares the counts first, so a short or long argument list fails before anything is bound.
// Parameters are 1-based, so args[0] goes to index 1. Text is bound with SQLITE_TRANSIENT, which
// makes SQLite copy it, so args need not outlive the Step.
Error Stmt::Bind(const std::vector<Arg>& args) {
  const int want = sqlite3_bind_parameter_count(s_);
  if (static_cast<std::size_t>(want) != args.size()) {
    return Error::WithDetail(
        "spis: zła liczba parametrów zapytania: " + std::to_string(args.size()) + " zamiast " + std::to_string(want),
        SqliteCode{SQLITE_RANGE});
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc;
    if (const auto* n = std::get_if<int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(s_, idx, *n);
    } else {
      const auto& t = std::get<std::string>(args[i]);
      rc = sqlite3_bind_text64(s_, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqlError(db_, rc);
  }
  return {};
}

Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db_, rc);
}

// Returns the first error; any rows are stepped past and discarded.
Error Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int Stmt::ColumnType(int col) const { return sqlite3_column_type(s_, col); }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))};
}
std::string_view Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(s_, col);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

// ---- Conn

Conn::Conn(Db* db, std::unique_ptr<Connection> c) : db_(db), c_(std::move(c)) {}

Conn::Conn(Conn&& o) noexcept : db_(o.db_), c_(std::move(o.c_)) { o.db_ = nullptr; }

Conn::~Conn() {
  if (db_ != nullptr && c_ != nullptr) db_->release(std::move(c_));
}

sqlite3* Conn::handle() const { return c_->h; }
int64_t Conn::Changes() const { return sqlite3_changes64(c_->h); }
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(c_->h); }

// An idle cached statement for the exact text is lent out at once. Otherwise the text is prepared
// anew. If an entry exists but is busy, the new statement stays uncached; a missing entry is
// created only while fewer than kStmtCacheMax are held. References into an unordered_map survive
// rehashing, so the Stmt can keep &slot.busy.
Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = c_->cache.find(std::string(sql));
  if (it != c_->cache.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt(c_->h, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(c_->h, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) return SqlError(c_->h, rc);
  // Empty or whitespace-only text succeeds in preparing but yields no statement.
  if (s == nullptr) return Error::New("spis: puste zapytanie");
  if (tail != nullptr && tail != sql.data() + sql.size()) {
    // Only whitespace or comments may follow: one statement per text.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      sqlite3_finalize(s);
      return Error::New("spis: więcej niż jedno polecenie w zapytaniu");
    }
  }
  if (it == c_->cache.end() && c_->cache.size() < kStmtCacheMax) {
    auto& slot = c_->cache[std::string(sql)];
    slot.stmt = s;
    slot.busy = true;
    return Stmt(c_->h, s, &slot.busy);
  }
  return Stmt(c_->h, s, nullptr);
}

Error Conn::Run(std::string_view sql, const std::vector<Arg>& args) {
  auto st = Prepare(sql);
  if (!st.ok()) return st.error();
  if (Error err = st->Bind(args)) return err;
  return st->Run();
}

// sqlite3_exec needs a NUL-terminated string, hence the copy. Its message is allocated by SQLite
// and freed once the Error has been built from it.
Error Conn::Exec(std::string_view script) {
  const std::string text(script);
  char* msg = nullptr;
  const int rc = sqlite3_exec(c_->h, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = Error::WithDetail(msg != nullptr ? msg : sqlite3_errstr(rc), SqliteCode{rc});
  sqlite3_free(msg);
  return err;
}

// ---- Tx

Result<Tx> Tx::Begin(Conn& c) {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy
  // timeout, rather than at the first write.
  if (Error err = c.Run("BEGIN IMMEDIATE")) return err;
  return Tx(&c);
}

// The rollback's error is dropped, since a destructor cannot report it.
Tx::~Tx() {
  if (c_ != nullptr) (void)c_->Run("ROLLBACK");
}

// A failed COMMIT can leave the transaction open, so it is rolled back. c_ is cleared either way,
// so the destructor does nothing more.
Error Tx::Commit() {
  if (c_ == nullptr) return Error::New("spis: transakcja już zakończona");
  Error err = c_->Run("COMMIT");
  if (err) {
    (void)c_->Run("ROLLBACK");
  }
  c_ = nullptr;
  return err;
}

// ---- Db

Db::Db(std::string path, int maxConns) : path_(std::move(path)), max_(maxConns < 1 ? 1 : maxConns) {}

Db::~Db() { (void)Close(); }

// open_ starts at 1 for the connection already idle, because Close waits for idle_.size() to equal
// open_.
Result<std::unique_ptr<Db>> Db::Open(const std::string& path, int maxConns) {
  std::unique_ptr<Db> db(new Db(path, maxConns));
  auto first = openConnection(path);
  if (!first.ok()) return first.error();
  db->idle_.push_back(std::move(first).value());
  db->open_ = 1;
  return db;
}

// open_ counts leased plus idle connections. It is raised before unlocking, so callers opening
// files outside the lock together never exceed max_. With max_ 4 and four leases out, a fifth
// caller waits until release pushes one back. If opening fails, the slot is given back and waiters
// are woken.
Result<Conn> Db::Acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return ErrClosed;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Conn(this, std::move(c));
    }
    if (open_ < max_) break;
    cv_.wait(lk);
  }
  ++open_;
  lk.unlock();
  auto c = openConnection(path_);
  if (!c.ok()) {
    lk.lock();
    --open_;
    lk.unlock();
    cv_.notify_all();
    return c.error();
  }
  return Conn(this, std::move(c).value());
}

// notify_all runs after unlocking, so a woken thread can take the mutex at once. It also wakes a
// Close waiting for idle_ to fill.
void Db::release(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lk(mu_);
    idle_.push_back(std::move(c));
  }
  cv_.notify_all();
}

int Db::openConns() {
  std::lock_guard lk(mu_);
  return open_;
}

// Setting closed_ makes waiting and later Acquire calls return ErrClosed; the function then waits
// until every opened connection is idle. Connections are closed outside the lock, and the first
// error is returned. A second call sees closed_ with open_ 0 and returns at once.
Error Db::Close() {
  std::vector<std::unique_ptr<Connection>> all;
  {
    std::unique_lock lk(mu_);
    if (closed_ && open_ == 0) return {};
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return static_cast<int>(idle_.size()) == open_; });
    all.swap(idle_);
    open_ = 0;
  }
  Error first;
  for (auto& c : all) {
    Error err = c->close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace qmh::index
