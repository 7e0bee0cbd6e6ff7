// The refusal of a request as the service answers it: an HTTP status, the machine code
// and message of the error body, and a Retry-After. Carried as the detail of a
// core::Error, so the store's operations return ordinary errors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::clouddev {

struct Failure {
  int status = 500;
  std::string code;
  std::string message;
  std::chrono::seconds retryAfter{0};  // sent as Retry-After when above zero
};

core::Error Fail(int status, std::string_view code, std::string message,
                 std::chrono::seconds retryAfter = std::chrono::seconds(0));

// The Failure inside `err`, or nullptr for an error that is not a refusal (a fault).
const Failure* AsFailure(const core::Error& err);

// The common refusals.
core::Error BadRequest(std::string message);
core::Error NotFound(std::string message);
core::Error Forbidden(std::string message);
core::Error Unauthorized(std::string message);

}  // namespace qmh::clouddev
