// The records on the local socket between the agent and its clients: one JSON object
// per line, in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qmh::ipc {

using core::RawJSON;

// An error answered by the agent. Its text is "code: message" (also when the message is
// empty); carried inside a core::Error as its detail.
struct Error {
  std::string code;
  std::string message;
  std::string Text() const { return code + ": " + message; }
  const std::string& ErrorCode() const { return code; }
};
// Wraps an agent error record as a core::Error (text "code: message").
core::Error AsError(Error e);
// The agent error record carried by `err` (or anything it wraps), if any.
const Error* FindError(const core::Error& err);

struct Request {
  int64_t id = 0;
  std::string method;
  RawJSON params;  // empty when absent
};

struct Response {
  int64_t id = 0;
  RawJSON result;                 // empty when absent
  std::optional<Error> error;
};

struct Event {
  std::string event;
  RawJSON data;  // "null" when the event has no payload
};

// Encoding: one compact JSON object, without the line feed.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
std::string EncodeEvent(const Event& e);

// Decoding; members are matched without regard to letter case. Errors for lines that
// are not such a record.
core::Result<Request> DecodeRequest(std::string_view line);
core::Result<Response> DecodeResponse(std::string_view line);
core::Result<Event> DecodeEvent(std::string_view line);
// True when the line is an object whose "event" member is a non-empty text.
bool IsEventLine(std::string_view line);

}  // namespace qmh::ipc
