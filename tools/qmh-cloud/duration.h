// Durations written as Go writes them: "15m", "30s", "1h30m", "1.5h", "500ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::clouddev {

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"); "0" needs no unit.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The form Go prints: "15m0s", "1h30m0s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qmh::clouddev
