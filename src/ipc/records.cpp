#include "ipc/records.h"

#include <limits>
#include <utility>

namespace qmh::ipc {

using core::Json;
using core::Result;

core::Error AsError(Error e) {
  std::string text = e.Text();
  return core::Error::WithDetail(std::move(text), std::move(e));
}

const Error* FindError(const core::Error& err) { return err.As<Error>(); }

namespace {

core::Error BadRecord(std::string_view what) {
  return core::Error::New("ipc: " + std::string(what));
}

// Parses a line that must hold one JSON object.
Result<Json> ParseObject(std::string_view line) {
  auto j = core::ParseJson(line);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return BadRecord("wiersz nie jest obiektem JSON");
  return j;
}

// Reads an optional signed 64-bit integer member; absent or null leaves `out` as it is.
core::Error ReadID(const Json& obj, int64_t& out) {
  const Json* m = core::FindMember(obj, "id");
  if (m == nullptr || m->is_null()) return {};
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return BadRecord("\"id\" poza zakresem");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return {};
  }
  return BadRecord("\"id\" nie jest liczbą całkowitą");
}

// Reads an optional text member; absent or null leaves `out` as it is.
core::Error ReadText(const Json& obj, std::string_view key, std::string& out) {
  const Json* m = core::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return BadRecord("\"" + std::string(key) + "\" nie jest tekstem");
  out = m->get<std::string>();
  return {};
}

// A raw member as compact text; absent gives empty text. A value that dumps to null
// (null itself, or a number out of range) is kept as "null" only when `keepNull`.
RawJSON ReadRaw(const Json& obj, std::string_view key, bool keepNull) {
  const Json* m = core::FindMember(obj, key);
  if (m == nullptr) return {};
  std::string text = core::DumpJson(*m);
  if (text == "null" && !keepNull) return {};
  return RawJSON{std::move(text)};
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  core::ObjectWriter w;
  w.field("id", r.id).field("method", r.method);
  if (!r.params.empty()) w.raw("params", r.params, false);
  return core::DumpJson(w.take());
}

std::string EncodeResponse(const Response& r) {
  core::ObjectWriter w;
  w.field("id", r.id);
  if (r.error) {
    core::ObjectWriter e;
    e.field("code", r.error->code).field("message", r.error->message, true);
    w.field("error", e.take());
  } else if (!r.result.empty()) {
    w.raw("result", r.result, false);
  }
  return core::DumpJson(w.take());
}

std::string EncodeEvent(const Event& e) {
  core::ObjectWriter w;
  w.field("event", e.event);
  w.raw("data", e.data.empty() ? RawJSON{"null"} : e.data, false);
  return core::DumpJson(w.take());
}

Result<Request> DecodeRequest(std::string_view line) {
  auto j = ParseObject(line);
  if (!j.ok()) return j.error();
  Request r;
  if (auto err = ReadID(*j, r.id)) return err;
  if (auto err = ReadText(*j, "method", r.method)) return err;
  // "params": null means the same as no params.
  r.params = ReadRaw(*j, "params", false);
  return r;
}

Result<Response> DecodeResponse(std::string_view line) {
  auto j = ParseObject(line);
  if (!j.ok()) return j.error();
  Response r;
  if (auto err = ReadID(*j, r.id)) return err;
  const Json* e = core::FindMember(*j, "error");
  if (e != nullptr && !e->is_null()) {
    if (!e->is_object()) return BadRecord("\"error\" nie jest obiektem");
    Error rec;
    if (auto err = ReadText(*e, "code", rec.code)) return err;
    if (auto err = ReadText(*e, "message", rec.message)) return err;
    r.error = std::move(rec);
    return r;  // a result beside an error is ignored
  }
  r.result = ReadRaw(*j, "result", true);
  return r;
}

Result<Event> DecodeEvent(std::string_view line) {
  auto j = ParseObject(line);
  if (!j.ok()) return j.error();
  Event ev;
  if (auto err = ReadText(*j, "event", ev.event)) return err;
  if (ev.event.empty()) return BadRecord("zdarzenie bez nazwy");
  ev.data = ReadRaw(*j, "data", true);
  if (ev.data.empty()) ev.data.text = "null";
  return ev;
}

bool IsEventLine(std::string_view line) {
  auto j = ParseObject(line);
  if (!j.ok()) return false;
  const Json* m = core::FindMember(*j, "event");
  return m != nullptr && m->is_string() && !m->get_ref<const std::string&>().empty();
}

}  // namespace qmh::ipc
