/*
 * Keeps a list of fault rules under one mutex. Add replaces any rule with the same method and
 * path; Take serves the first rule matching the request and removes it once its count runs out.
 */
#include "faults.h"

#include <algorithm>

namespace qmh::clouddev {

void Faults::Add(FaultRule rule) {
  std::lock_guard lk(mu_);
  // A rule with a count of zero or less only clears the existing rule for that method and path.
  std::erase_if(rules_, [&](const FaultRule& r) { return r.method == rule.method && r.path == rule.path; });
  if (rule.count > 0) rules_.push_back(std::move(rule));
}

std::optional<Failure> Faults::Take(std::string_view method, std::string_view path) {
  std::lock_guard lk(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    // An empty method matches any method, but the path must match exactly.
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    Failure f = it->failure;
    // The failure is copied before erasing. A rule with a count of 2 answers two requests and is
    // then removed.
    if (--it->count <= 0) rules_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace qmh::clouddev
