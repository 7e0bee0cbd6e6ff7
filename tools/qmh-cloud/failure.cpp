/*
 * Builds refusals as core::Error values that carry a Failure detail, with the error text "status
 * code: message", and recovers that detail with AsFailure. The four helpers fix the status and
 * machine code for the common cases.
 */
#include "failure.h"

#include <fmt/format.h>

namespace qmh::clouddev {

core::Error Fail(int status, std::string_view code, std::string message, std::chrono::seconds retryAfter) {
  // For example, NotFound("no device") gives the text "404 not_found: no device".
  std::string text = fmt::format("{} {}: {}", status, code, message);
  return core::Error::WithDetail(std::move(text), Failure{status, std::string(code), std::move(message), retryAfter});
}

const Failure* AsFailure(const core::Error& err) { return err.As<Failure>(); }

core::Error BadRequest(std::string message) { return Fail(400, "bad_request", std::move(message)); }
core::Error NotFound(std::string message) { return Fail(404, "not_found", std::move(message)); }
core::Error Forbidden(std::string message) { return Fail(403, "forbidden", std::move(message)); }
core::Error Unauthorized(std::string message) { return Fail(401, "unauthorized", std::move(message)); }

}  // namespace qmh::clouddev
