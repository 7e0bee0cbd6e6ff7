#include "ratelimit.h"

namespace qmh::clouddev {

std::optional<std::chrono::seconds> WindowLimiter::Take(const std::string& key, SysTime now) {
  // Keys with nothing inside the window are forgotten, so the map stays small.
  for (auto it = events_.begin(); it != events_.end();) {
    auto& q = it->second;
    while (!q.empty() && q.front() + window_ <= now) q.pop_front();
    it = q.empty() && it->first != key ? events_.erase(it) : std::next(it);
  }
  auto& q = events_[key];
  if (q.size() >= limit_) return SecondsUntil(now, q.front() + window_);
  q.push_back(now);
  return std::nullopt;
}

}  // namespace qmh::clouddev
