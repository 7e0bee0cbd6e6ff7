/*
 * Supplies the JSON layer over nlohmann's ordered json. ParseJson first scans the text for nesting
 * depth, then parses it, turning parser exceptions into Error values. The dump functions replace
 * invalid UTF-8 instead of throwing. FindMember, used by ObjectReader, looks up keys exactly first
 * and then case-folded. ObjectWriter drops empty values through IsEmptyJson, and the RawJSON
 * conversions move raw text in and out of parsed values.
 */
#include "core/json.h"

#include <utf8proc.h>

#include "core/utf8.h"

namespace qmh::core {

namespace {

// True when no array or object in `text` opens deeper than `limit` levels. Values from
// outside are checked before parsing: writing a value out again recurses once per level,
// so a 1 MiB line nested half a million levels deep would overflow the stack.
bool depthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inText = false;
  bool escaped = false;
  // Quote and backslash tracking keeps brackets inside strings from counting. In "\"[[[" the
  // escaped quote keeps the scan inside the text.
  for (char c : text) {
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      // Only openings are checked, so with limit 512 the scan fails at the 513th open bracket.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (!depthWithin(text, kMaxJsonDepth)) return Error::New("json: wartość zagnieżdżona zbyt głęboko");
  // nlohmann reports bad input by throwing, and catching here keeps ParseJson free of exceptions
  // for callers.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

std::string DumpJson(const Json& j) {
  // Indent -1 gives compact output, and the replace handler writes U+FFFD for invalid UTF-8
  // instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJsonIndented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

char32_t FoldRune(char32_t r) {
  // ASCII is folded by hand and everything else goes through utf8proc, e.g. U+212A KELVIN SIGN
  // lowers to k.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// Equal under simple case folding; invalid bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    const bool badA = ra == kRuneError && na == 1;
    const bool badB = rb == kRuneError && nb == 1;
    // Invalid bytes compare raw: both sides must be invalid at the same spot with the same byte,
    // so "a\xff" matches "A\xff" but not "A\xfe".
    if (badA || badB) {
      if (!(badA && badB) || a[0] != b[0]) return false;
    } else if (ra != rb && FoldRune(ra) != FoldRune(rb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Both strings must run out together, so "device" does not match "DeviceID".
  return a.empty() && b.empty();
}

}  // namespace

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Json::object_t&>();
  // An exact match anywhere beats a folded match earlier in the object, which is why there are two
  // passes.
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  for (const auto& [name, value] : members) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

ObjectReader::ObjectReader(const Json& obj) : obj_(obj) {}

ObjectWriter& ObjectWriter::raw(const char* key, const RawJSON& v, bool omitEmpty) {
  if (v.empty()) {
    if (!omitEmpty) obj_[key] = nullptr;
    return *this;
  }
  // Parsing without exceptions yields a discarded value for bad text, which is then stored as
  // null.
  OrderedJson j = OrderedJson::parse(v.text, nullptr, false);
  if (j.is_discarded()) j = nullptr;
  obj_[key] = std::move(j);
  return *this;
}

bool ObjectWriter::IsEmptyJson(const OrderedJson& j) {
  // Null, false, zero of each number kind, and empty strings, arrays, objects or binaries count as
  // empty.
  switch (j.type()) {
    case OrderedJson::value_t::null:
    case OrderedJson::value_t::discarded:
      return true;
    case OrderedJson::value_t::boolean:
      return !j.get<bool>();
    case OrderedJson::value_t::number_integer:
      return j.get<OrderedJson::number_integer_t>() == 0;
    case OrderedJson::value_t::number_unsigned:
      return j.get<OrderedJson::number_unsigned_t>() == 0;
    case OrderedJson::value_t::number_float:
      return j.get<OrderedJson::number_float_t>() == 0.0;
    case OrderedJson::value_t::string:
      return j.get_ref<const OrderedJson::string_t&>().empty();
    case OrderedJson::value_t::array:
    case OrderedJson::value_t::object:
      return j.empty();
    case OrderedJson::value_t::binary:
      return j.get_binary().empty();
  }
  return false;
}

void to_json(Json& j, const RawJSON& r) {
  // Absent text becomes null, and so does text that fails to parse.
  j = r.empty() ? Json(nullptr) : Json::parse(r.text, nullptr, false);
  if (j.is_discarded()) j = nullptr;
}

// The member is kept in compact form, so the input's spacing is not preserved.
void from_json(const Json& j, RawJSON& r) { r.text = DumpJson(j); }

}  // namespace qmh::core
