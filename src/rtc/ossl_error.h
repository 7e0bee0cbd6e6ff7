// OpenSSL's error queue as one error value.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qmh::rtc {

// `what` followed by the queued OpenSSL reasons; empties the queue.
core::Error OpensslError(std::string_view what);

}  // namespace qmh::rtc
