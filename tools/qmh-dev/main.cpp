// qmh-dev: tools for developing and measuring the agent.
//   qmh-dev vectors DIR...   checks every known-answer vector file of the folders
#include <cstdio>
#include <string>
#include <vector>

#include "devtools/vectors.h"

namespace {

constexpr const char* kUsage =
    "usage: qmh-dev vectors DIR...\n"
    "  vectors   check every known-answer vector file (*.json) in the folders\n";

int vectors(const std::vector<std::string>& dirs) {
  int failed = 0, total = 0;
  for (const auto& dir : dirs) {
    for (const auto& r : qmh::devtools::CheckDir(dir)) {
      ++total;
      if (r.failure.empty()) {
        std::printf("ok %s\n", r.name.c_str());
      } else {
        ++failed;
        std::printf("FAIL %s: %s\n", r.name.c_str(), r.failure.c_str());
      }
    }
  }
  std::fprintf(stderr, "%d cases, %d failed\n", total, failed);
  return failed == 0 && total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "vectors") return vectors({args.begin() + 1, args.end()});
  std::fputs(kUsage, stderr);
  return 2;
}
