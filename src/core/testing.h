// Helpers for tests, fuzz targets and benchmarks of every module (header only, no test
// framework): a temporary folder, whole-file reads and writes, and the process log's
// lines kept for a test.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace qmh::core::testing {

// Writes `bytes` to `path`, replacing it; false on failure.
inline bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f.flush());
}

// The whole file, empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A fresh folder under the temporary directory, removed with everything in it. Its path
// is empty when it could not be made.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `bytes` to the file `name`; its path.
  std::string write(std::string_view name, std::string_view bytes) const {
    std::string p = at(name);
    (void)WriteFile(p, bytes);
    return p;
  }

 private:
  std::string path_;
};

// Keeps the process log's lines while it lives (`tee`: they still go to standard error
// too); afterwards the log goes to standard error alone. The lines outlive a late
// writer that still holds the sink.
class LogCapture {
 public:
  explicit LogCapture(bool tee = false) : l_(std::make_shared<Lines>()) {
    std::vector<LogSink> sinks = {[l = l_](std::string_view line) {
      {
        std::lock_guard lk(l->mu);
        l->lines.emplace_back(line);
      }
      l->cv.notify_all();
    }};
    if (tee) sinks.push_back(StderrSink());
    SetLogSinks(std::move(sinks));
  }
  ~LogCapture() { SetLogSinks({StderrSink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, as written.
  std::string text() const {
    std::lock_guard lk(l_->mu);
    std::string out;
    for (const auto& line : l_->lines) out += line;
    return out;
  }
  // Lines holding `part`.
  std::size_t Count(std::string_view part) const {
    std::lock_guard lk(l_->mu);
    return countLocked(part);
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  // True once a line holding `part` was written (within `limit`).
  bool Await(std::string_view part, std::chrono::milliseconds limit) const {
    std::unique_lock lk(l_->mu);
    return l_->cv.wait_for(lk, limit, [&] { return countLocked(part) > 0; });
  }

 private:
  struct Lines {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::size_t countLocked(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& line : l_->lines) n += line.find(part) != std::string::npos;
    return n;
  }
  std::shared_ptr<Lines> l_;
};

}  // namespace qmh::core::testing
