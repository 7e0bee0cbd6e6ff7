/*
 * Runs one LogOnce per case through a string of outcomes, then checks that the calls returning
 * true and the lines that reached the sink are both the expected list.
 */
#include "core/logonce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"

namespace qmh::core {
namespace {

TEST(LogOnce, LogsWhenTheOutcomeChanges) {
  struct Case {
    const char* name;
    std::string outcomes;  // one letter per attempt: f failed, w worked
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"working is quiet", "www", {}},
      {"a failure once however often", "ffff", {"f1"}},
      {"recovery logged once", "ffww", {"f1", "w3"}},
      {"fails again after recovery", "fwffwf", {"f1", "w2", "f3", "w5", "f6"}},
      {"working first, then failing", "wwf", {"f3"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> lines;
    SetLogSinks({[&](std::string_view l) {
      // Cuts the timestamp by skipping past the second space, the one after HH:MM:SS.
      std::string s(l.substr(l.find(' ', l.find(' ') + 1) + 1));  // without the time
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    }});
    LogOnce once;
    std::vector<std::string> logged;
    for (std::size_t i = 0; i < tc.outcomes.size(); ++i) {
      // The line is the outcome letter and the 1-based attempt, e.g. a failing third attempt is
      // "f3".
      const std::string line = std::string(1, tc.outcomes[i]) + std::to_string(i + 1);
      const bool did = tc.outcomes[i] == 'f' ? once.Failed(line) : once.Worked(line);
      if (did) logged.push_back(line);
    }
    // Restored before the checks because the sink refers to `lines`, which ends with this
    // iteration.
    SetLogSinks({StderrSink()});
    EXPECT_EQ(logged, tc.want) << tc.name;
    EXPECT_EQ(lines, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace qmh::core
