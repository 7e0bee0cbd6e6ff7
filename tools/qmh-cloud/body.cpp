/*
 * Implements Body. Parse checks the size, parses JSON and requires an object at the top level
 * before wrapping it. Every accessor finds its member through Member, which treats JSON null as
 * absent. A missing or wrong-typed member becomes a BadRequest that names the key. The Or variants
 * return the fallback only when Member finds nothing and otherwise defer to the strict getter, so
 * a present member of the wrong type still fails.
 */
#include "body.h"

#include <fmt/format.h>

#include "failure.h"

namespace qmh::clouddev {

namespace {

core::Error Missing(std::string_view key) { return BadRequest(fmt::format("brak \"{}\"", key)); }
core::Error WrongType(std::string_view key, const char* want) {
  return BadRequest(fmt::format("\"{}\" musi być {}", key, want));
}

}  // namespace

core::Result<Body> Body::Parse(std::string_view text) {
  // The size is checked before parsing, so oversized text never reaches the JSON parser and gets
  // 413 rather than 400.
  if (text.size() > kMaxBody) return Fail(413, "payload_too_large", "treść żądania jest za duża");
  auto j = core::ParseJson(text);
  if (!j.ok()) return BadRequest("treść żądania to nie JSON: " + j.error().text());
  if (!j->is_object()) return BadRequest("treść żądania musi być obiektem JSON");
  return Body(std::move(*j));
}

const core::Json* Body::Member(std::string_view key) const {
  // Lookup goes through core::FindMember, and body_test shows it ignores the letter case of member
  // names.
  const core::Json* m = core::FindMember(obj_, key);
  return (m == nullptr || m->is_null()) ? nullptr : m;
}

core::Result<std::string> Body::Text(std::string_view key) const {
  const core::Json* m = Member(key);
  if (m == nullptr) return Missing(key);
  if (!m->is_string()) return WrongType(key, "tekstem");
  return m->get<std::string>();
}

core::Result<int64_t> Body::Int(std::string_view key) const {
  const core::Json* m = Member(key);
  if (m == nullptr) return Missing(key);
  if (!m->is_number_integer()) return WrongType(key, "liczbą całkowitą");
  // An unsigned JSON integer above INT64_MAX, such as 18446744073709551615, cannot fit int64_t. It
  // is refused like a wrong type instead of wrapping to a negative value.
  if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return WrongType(key, "liczbą całkowitą");
  }
  return m->get<int64_t>();
}

core::Result<core::Json> Body::Value(std::string_view key) const {
  const core::Json* m = Member(key);
  if (m == nullptr) return Missing(key);
  return *m;
}

core::Result<std::string> Body::TextOr(std::string_view key, std::string fallback) const {
  // Presence is checked first, then the strict Text runs, so a present non-string gives the same
  // error as Text.
  if (Member(key) == nullptr) return fallback;
  return Text(key);
}

core::Result<int64_t> Body::IntOr(std::string_view key, int64_t fallback) const {
  if (Member(key) == nullptr) return fallback;
  return Int(key);
}

core::Result<bool> Body::BoolOr(std::string_view key, bool fallback) const {
  const core::Json* m = Member(key);
  if (m == nullptr) return fallback;
  if (!m->is_boolean()) return WrongType(key, "wartością logiczną");
  return m->get<bool>();
}

}  // namespace qmh::clouddev
