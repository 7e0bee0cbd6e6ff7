// The figures of one load run and the table they are printed as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats.h"

namespace qmh::load {

struct Report {
  int phones = 0, files = 0, seconds = 0;
  double makeSeconds = 0, indexSeconds = 0, pairSeconds = 0, runSeconds = 0;
  Tally tally;
  int dialErrors = 0;
  bool stopFailed = false;
  int64_t hwmKiB = 0;
  int peakThreads = 0, threadSamples = 0;
  std::vector<std::string> failures;  // the first few, for the person reading

  // Nothing failed: every phone connected, every request answered, the programs ended
  // cleanly.
  bool Passed() const { return dialErrors == 0 && tally.Errors() == 0 && !stopFailed && tally.Requests() > 0; }
};

std::string FormatReport(const Report& r);

}  // namespace qmh::load
