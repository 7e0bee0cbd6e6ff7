#include "index/query.h"

#include <sqlite3.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace qmh::index {

using core::Error;
using core::Result;

namespace {

Error columnError(const Stmt& st, int col, std::string_view why) {
  return Error::New(fmt::format("spis: kolumna {} ({}): {}", col, st.ColumnName(col), why));
}

Result<std::string> readText(const Stmt& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return columnError(st, col, "brak wartości");
  return std::string(st.Text(col));
}

// An integer column; text holding a whole decimal number is accepted too.
Result<int64_t> readInt(const Stmt& st, int col) {
  switch (st.ColumnType(col)) {
    case SQLITE_INTEGER:
      return st.Int(col);
    case SQLITE_NULL:
      return columnError(st, col, "brak wartości");
    default: {
      const std::string_view t = st.Text(col);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) {
        return columnError(st, col, fmt::format("\"{}\" nie jest liczbą całkowitą", t.substr(0, 64)));
      }
      return v;
    }
  }
}

// SQLite virtual-machine steps between looks at the context: often enough to stop
// within a fraction of a millisecond, rarely enough to cost nothing measurable.
constexpr int kStepsPerLook = 1000;

// Interrupts statements of `db` once `ctx` has ended, while it lives. The connection
// goes back to the pool afterwards, so the handler must not outlive the call.
class Interrupter {
 public:
  Interrupter(sqlite3* db, const core::Context& ctx) : db_(db) {
    sqlite3_progress_handler(db_, kStepsPerLook, &ended, const_cast<core::Context*>(&ctx));
  }
  ~Interrupter() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  static int ended(void* ctx) { return static_cast<const core::Context*>(ctx)->done() ? 1 : 0; }
  sqlite3* db_;
};

Result<std::vector<File>> run(Db& db, const core::Context* ctx, std::string_view sql, const std::vector<Arg>& args) {
  if (ctx != nullptr && ctx->done()) return ctx->err();
  auto conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  std::optional<Interrupter> stop;
  if (ctx != nullptr) stop.emplace(conn->handle(), *ctx);
  // An interrupted statement fails with SQLite's own error; the caller wants to know why.
  auto failed = [ctx](const Error& err) { return ctx != nullptr && ctx->done() ? ctx->err() : err; };
  auto st = conn->Prepare(sql);
  if (!st.ok()) return failed(st.error());
  if (Error err = st->Bind(args)) return err;
  std::vector<File> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return failed(row.error());
    if (!*row) break;
    auto f = readFile(*st);
    if (!f.ok()) return f.error();
    out.push_back(std::move(f).value());
  }
  return out;
}

}  // namespace

int64_t pageLimit(int64_t limit) { return limit < 1 || limit > kMaxLimit ? kDefaultLimit : limit; }

Result<File> readFile(const Stmt& st) {
  File f;
  auto folder = readText(st, 0);
  if (!folder.ok()) return folder.error();
  auto rel = readText(st, 1);
  if (!rel.ok()) return rel.error();
  auto name = readText(st, 2);
  if (!name.ok()) return name.error();
  auto cat = readText(st, 3);
  if (!cat.ok()) return cat.error();
  auto size = readInt(st, 4);
  if (!size.ok()) return size.error();
  auto mtime = readInt(st, 5);
  if (!mtime.ok()) return mtime.error();
  f.Folder = std::move(folder).value();
  f.Rel = std::move(rel).value();
  f.Name = std::move(name).value();
  f.Cat = std::move(cat).value();
  f.Size = *size;
  f.MTime = LocalTime(*mtime);
  return f;
}

Result<std::vector<File>> query(Db& db, std::string_view sql, const std::vector<Arg>& args) {
  return run(db, nullptr, sql, args);
}

Result<std::vector<File>> query(Db& db, const core::Context& ctx, std::string_view sql,
                                const std::vector<Arg>& args) {
  return run(db, &ctx, sql, args);
}

}  // namespace qmh::index
