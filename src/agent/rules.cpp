/*
 * Applies the setup length rules: passwords are compared unaltered and then counted in code
 * points, while a computer name is trimmed first and its count must lie in 1 to kMaxNameRunes.
 */
#include "agent/rules.h"

#include "agent/agent.h"
#include "core/utf8.h"

namespace qmh::agent {

core::Error checkNewPassword(std::string_view password, std::string_view repeat) {
  if (password != repeat) return kPasswordMismatch;
  if (core::RuneCount(password) < kMinPasswordRunes) return kWeakPassword;
  return {};
}

core::Result<std::string> computerName(std::string_view name) {
  std::string n = trimmed(name);
  const std::size_t runes = core::RuneCount(n);
  if (runes < 1 || runes > kMaxNameRunes) return kInvalidName;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace qmh::agent
