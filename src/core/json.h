// JSON helpers over nlohmann::json for the product's records: members found without
// regard to letter case on decoding, members left out when empty on encoding, raw
// JSON values carried as text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::core {

// One JSON type for reading and writing: objects keep their members in document (or
// insertion) order, so a value passed through is written back as it came.
using Json = nlohmann::ordered_json;
using OrderedJson = Json;

// A JSON value kept as its text (for example params or a result passed through).
// Empty text means absent.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool is_null() const { return text == "null"; }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// A member read into RawJSON keeps its compact text; writing one parses it back
// (invalid text becomes null). ObjectWriter::raw is the usual way to write one.
void to_json(Json& j, const RawJSON& r);
void from_json(const Json& j, RawJSON& r);

// Deepest nesting of arrays and objects that ParseJson accepts.
constexpr int kMaxJsonDepth = 512;

// Parses text; invalid JSON, or JSON nested deeper than kMaxJsonDepth, is an error.
Result<Json> ParseJson(std::string_view text);

// Serialises compactly; invalid UTF-8 in strings is replaced by U+FFFD.
std::string DumpJson(const Json& j);
// Two-blank indentation, for files people may read.
std::string DumpJsonIndented(const OrderedJson& j);

// The member `key` of an object, matched exactly first, then without regard to letter
// case (ASCII and simple Unicode folding); nullptr when absent or `obj` is no object.
const Json* FindMember(const Json& obj, std::string_view key);

// Reads members of one object into fields. A member that is absent or null leaves its
// field unchanged; a member of the wrong type records the first error, which `error()`
// returns. Fields are any type nlohmann can convert, or types with a
// `from_json(const Json&, T&)` found by argument-dependent lookup.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& obj);
  template <class T>
  ObjectReader& field(std::string_view key, T& out) {
    if (!err_.ok()) return *this;
    const Json* m = FindMember(obj_, key);
    if (m == nullptr || m->is_null()) return *this;
    try {
      T tmp = out;
      from_json_value(*m, tmp);
      out = std::move(tmp);
    } catch (const std::exception& e) {
      err_ = Error::New(std::string("json: member \"") + std::string(key) + "\": " + e.what());
    }
    return *this;
  }
  const Error& error() const { return err_; }

 private:
  template <class T>
  static void from_json_value(const Json& j, T& out) {
    j.get_to(out);
  }
  const Json& obj_;
  Error err_;
};

// Writes members of one object in order; `omitEmpty` leaves out empty values (empty
// text, false, zero, empty list or object, null).
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& field(const char* key, const T& v, bool omitEmpty = false) {
    OrderedJson j = v;
    if (omitEmpty && IsEmptyJson(j)) return *this;
    obj_[key] = std::move(j);
    return *this;
  }
  // A raw value, left out when absent; invalid raw text is written as null.
  ObjectWriter& raw(const char* key, const RawJSON& v, bool omitEmpty = true);
  OrderedJson take() { return std::move(obj_); }

  static bool IsEmptyJson(const OrderedJson& j);

 private:
  OrderedJson obj_ = OrderedJson::object();
};

}  // namespace qmh::core
