// Failures a test asks for: the next N requests to a path answer a given status (and
// Retry-After) before the service looks at them. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

namespace qmh::clouddev {

struct FaultRule {
  std::string method;  // empty: any method
  std::string path;    // exact path, without the query
  int count = 0;
  Failure failure;
};

class Faults {
 public:
  // Replaces a rule with the same method and path.
  void Add(FaultRule rule);
  // The failure for this request, using up one of its rule's count.
  std::optional<Failure> Take(std::string_view method, std::string_view path);

 private:
  std::mutex mu_;
  std::vector<FaultRule> rules_;
};

}  // namespace qmh::clouddev
