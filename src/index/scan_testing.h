// Helpers for the tests of scanning and watching: trees made on disk, rows read back,
// progress and log lines recorded, and waits bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "index/db.h"
#include "index/testing.h"

namespace qmh::index::testing {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Makes `rel` below `root`: a directory when it ends in "/", else a file of `size`
// bytes (its parents made as needed), with modification time `mtime` when not 0.
inline void make(const std::string& root, std::string_view rel, int64_t size = 1, int64_t mtime = 0) {
  namespace fs = std::filesystem;
  const std::string path = root + "/" + std::string(rel);
  if (rel.ends_with('/')) {
    fs::create_directories(path);
    return;
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(static_cast<std::size_t>(size), 'x');
  if (mtime != 0) {
    const timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

// A stored row, as the tests compare it.
struct Stored {
  int64_t id = 0;
  std::string name, ext, cat;
  int64_t size = 0, mtime = 0, seen = 0;
  std::string fname;
};

// The rows of a folder by relative path.
inline std::map<std::string, Stored> rowsOf(Db& db, const std::string& folder) {
  std::map<std::string, Stored> out;
  auto c = db.Acquire();
  if (!c.ok()) return out;
  auto st = c->Prepare("SELECT rel, id, name, ext, cat, size, mtime, seen, fname FROM files WHERE folder=?");
  if (!st.ok() || st->Bind({folder})) return out;
  while (st->Step().value_or(false)) {
    out[std::string(st->Text(0))] = Stored{st->Int(1),          std::string(st->Text(2)), std::string(st->Text(3)),
                                           std::string(st->Text(4)), st->Int(5),           st->Int(6),
                                           st->Int(7),          std::string(st->Text(8))};
  }
  return out;
}

// The relative paths of a folder's rows, in order.
inline std::vector<std::string> relsOf(Db& db, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& [rel, row] : rowsOf(db, folder)) out.push_back(rel);
  return out;
}

// Whatever a test waits for: notes are added under the lock and waited on with a deadline.
template <class T>
class Notes {
 public:
  void add(T v) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits until `pred` holds for the notes so far; false at the deadline.
  bool waitFor(const std::function<bool(const std::vector<T>&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return pred(items_); });
  }
  std::vector<T> all() {
    std::lock_guard lk(mu_);
    return items_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// One progress report.
using Report = std::tuple<bool, std::string, int64_t>;

// Log lines without their time prefix, for as long as it lives.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSinks({[this](std::string_view line) {
      std::string_view msg = line;
      if (msg.size() >= 20) msg.remove_prefix(20);  // "YYYY/MM/DD HH:MM:SS "
      while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      lines.add(std::string(msg));
    }});
  }
  ~LogCapture() { core::SetLogSinks({core::StderrSink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Notes<std::string> lines;
};

}  // namespace qmh::index::testing
