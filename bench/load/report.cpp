/*
 * Turns a finished run's Report into the plain-text summary. It prints the run size and setup
 * times, then one table row per kind of request from the Tally, then totals and throughput over
 * the measured run time. After that come the agent's peak memory and thread count, any failure
 * lines, and PASS or FAIL from Report::Passed.
 */
#include "report.h"

#include <fmt/format.h>

namespace qmh::load {

std::string FormatReport(const Report& r) {
  std::string out = fmt::format("qmh-load: {} phones, {} files, {} s\n", r.phones, r.files, r.seconds);
  out += fmt::format("setup: files made in {:.1f} s, indexed in {:.1f} s, phones paired in {:.1f} s\n", r.makeSeconds,
                     r.indexSeconds, r.pairSeconds);
  out += fmt::format("{:<14} {:>9} {:>7} {:>7} {:>9} {:>9}\n", "kind", "requests", "errors", "empty", "p50 ms", "p99 ms");
  // The requests column adds errors to row.count, because a Row counts only successful requests.
  for (const auto& row : r.tally.Rows()) {
    out += fmt::format("{:<14} {:>9} {:>7} {:>7} {:>9.2f} {:>9.2f}\n", row.kind, row.count + row.errors, row.errors,
                       row.empty, row.p50ms, row.p99ms);
  }
  // A run time of zero or less counts as one second, so the rates below never divide by zero.
  const double secs = r.runSeconds > 0 ? r.runSeconds : 1;
  const int64_t read = r.tally.Bytes(Kind::kRead);
  // Dial errors add to the total errors but not to the requests, since those phones never asked
  // anything.
  out += fmt::format("{:<14} {:>9} {:>7}\n", "total", r.tally.Requests(), r.tally.Errors() + r.dialErrors);
  out += fmt::format("throughput: {:.0f} requests/s, {:.2f} MB/s read ({} bytes in {:.1f} s)\n",
                     static_cast<double>(r.tally.Requests()) / secs, static_cast<double>(read) / 1e6 / secs, read, secs);
  out += fmt::format("agent: peak RSS (VmHWM) {:.1f} MiB, peak threads {} ({} samples every 100 ms)\n",
                     static_cast<double>(r.hwmKiB) / 1024.0, r.peakThreads, r.threadSamples);
  for (const auto& f : r.failures) out += "failure: " + f + "\n";
  out += r.Passed() ? "result: PASS\n" : "result: FAIL\n";
  return out;
}

}  // namespace qmh::load
