/*
 * Failed and Worked flip failing_ under mu_ and call LogLine while holding it, so reports stay in
 * order.
 */
#include "core/logonce.h"

#include "core/log.h"

namespace qmh::core {

bool LogOnce::Failed(std::string_view line) {
  std::lock_guard lk(mu_);
  if (failing_) return false;
  failing_ = true;
  LogLine(line);
  return true;
}

bool LogOnce::Worked(std::string_view line) {
  std::lock_guard lk(mu_);
  if (!failing_) return false;
  failing_ = false;
  LogLine(line);
  return true;
}

}  // namespace qmh::core
