// The process's one logger: each line is "YYYY/MM/DD HH:MM:SS " (local time), the
// message and a line feed, written whole to every sink in order. No levels.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmh::core {

// Where log lines go. Write gets one whole line; its errors are ignored by the logger.
using LogSink = std::function<void(std::string_view line)>;

// A sink that writes to standard error.
LogSink StderrSink();

// Replaces the sinks of the process logger (default: standard error only).
void SetLogSinks(std::vector<LogSink> sinks);

// Writes one line (a line feed is added unless the message ends with one).
void LogLine(std::string_view message);

// fmt-style formatting, then LogLine.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefixNow();

// Keeps a log file below a size limit: when a write would pass `max` bytes, the file
// is renamed to path + ".1" (replacing an older one) and a fresh file is begun.
class Rotating {
 public:
  Rotating(std::string path, long long max);
  ~Rotating();
  Rotating(const Rotating&) = delete;
  Rotating& operator=(const Rotating&) = delete;

  Result<std::size_t> Write(std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Formats an Error for fmt ("{}" prints its text).
}  // namespace qmh::core

template <>
struct fmt::formatter<qmh::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qmh::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
