/*
 * Reads a process's /proc/PID/status text and extracts its VmHWM, VmRSS and Threads values.
 * ParseStatus fails unless all three appear. ThreadPeak runs a jthread that keeps sampling the
 * thread count, raises `peak_` and counts the successful reads. Stop, which the destructor also
 * calls, requests a stop and joins the thread.
 */
#include "procwatch.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

namespace qmh::load {

namespace {

// The number after "Name:" at the start of a line ("VmHWM:\t  1234 kB").
std::optional<int64_t> Field(std::string_view text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the name directly, so the name has to match the whole field name.
    // "Threads" does not match "ThreadsX:".
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    int64_t v = 0;
    const auto r = std::from_chars(line.data(), line.data() + line.size(), v);
    // The first matching line decides the result. A value without digits yields nullopt, and no
    // later line is searched.
    if (r.ec != std::errc() || r.ptr == line.data()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

core::Result<ProcStatus> ParseStatus(std::string_view text) {
  const auto hwm = Field(text, "VmHWM");
  const auto rss = Field(text, "VmRSS");
  const auto threads = Field(text, "Threads");
  if (!hwm || !rss || !threads) return core::Error::New("status procesu bez VmHWM, VmRSS lub Threads");
  return ProcStatus{*hwm, *rss, static_cast<int>(*threads)};
}

core::Result<ProcStatus> ReadStatus(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream f(path);
  if (!f) return core::Error::New("nie można czytać " + path);
  return ParseStatus(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
}

ThreadPeak::ThreadPeak(pid_t pid, std::chrono::milliseconds every)
    : thread_([this, pid, every](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        while (!stop.stop_requested()) {
          if (auto s = ReadStatus(pid); s.ok()) {
            int seen = peak_.load();
            // The loop only ever raises `peak_`. A failed exchange reloads `seen`, and the loop
            // retries while the sample is still larger.
            while (s->threads > seen && !peak_.compare_exchange_weak(seen, s->threads)) {
            }
            // Only successful reads are counted as samples.
            ++samples_;
          }
          cv.wait_for(lock, stop, every, [] { return false; });
        }
      }) {}

void ThreadPeak::Stop() {
  // After the first join the thread is no longer joinable, so later calls, including the one from
  // the destructor, do nothing.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace qmh::load
