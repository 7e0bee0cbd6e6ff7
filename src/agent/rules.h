// The length rules of account and computer setup, counted in Unicode code points of
// the UTF-8 text (a byte that is not valid UTF-8 counts as one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::agent {

inline constexpr std::size_t kMinPasswordRunes = 10;
inline constexpr std::size_t kMaxNameRunes = 40;

// A new account password and its repetition: kPasswordMismatch unless they are equal
// byte for byte, then kWeakPassword when shorter than kMinPasswordRunes.
core::Error checkNewPassword(std::string_view password, std::string_view repeat);

// The computer name without white space around it; kInvalidName unless it then has
// 1 to kMaxNameRunes code points.
core::Result<std::string> computerName(std::string_view name);

// White space (Unicode) removed from both ends: e-mail addresses and names.
std::string trimmed(std::string_view s);

}  // namespace qmh::agent
