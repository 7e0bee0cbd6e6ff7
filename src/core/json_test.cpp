/*
 * Tests the JSON helpers from end to end. It covers ParseJson's error reporting, member order and
 * depth limit, the dumpers' UTF-8 replacement and indentation, and FindMember's exact-then-folded
 * lookup. ObjectReader and ObjectWriter are exercised on a sample Device record whose fields
 * include time, UUID, base64 and raw JSON types.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "core/uuid.h"

namespace qmh::core {
namespace {

TEST(JsonTest, ParseReportsErrorsWithoutThrowing) {
  // The inputs are empty, incomplete, malformed or followed by trailing data like "1 2". Each must
  // come back as an error, not an exception.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":}", "nul", "\"\\x\"", "1 2"}) {
    auto r = ParseJson(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  auto r = ParseJson(R"({"a":[1,2]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)["a"][1], 2);
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  Json j = {{"s", std::string("a\xff" "b")}};
  // The 0xff byte comes out as the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(DumpJson(j), "{\"s\":\"a\xEF\xBF\xBD" "b\"}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = std::string("\xc3");
  // Members keep insertion order, z before a, and a lone lead byte is replaced too.
  EXPECT_EQ(DumpJson(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonTest, DumpIndentedUsesTwoBlanks) {
  OrderedJson o;
  o["b"] = 1;
  o["a"] = {true};
  EXPECT_EQ(DumpJsonIndented(o), "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}");
}

TEST(JsonTest, FindMember) {
  const Json obj = Json::parse(R"({"Name":1,"name":2,"DeviceID":3,"ÄPFEL":4,"K":5,"é":6})");
  struct Case {
    const char* key;
    int want;  // 0: absent
  };
  // When two keys differ only in case, the exact one wins. A query matching neither exactly falls
  // back to the first folded match in document order, here "Name".
  const Case cases[] = {
      {"name", 2},       // exact beats folded
      {"Name", 1},       // exact beats folded
      {"NAME", 1},       // folded: first in key order
      {"deviceId", 3},   // ASCII folding
      {"äpfel", 4},      // Unicode folding
      {"\u212A", 5},     // KELVIN SIGN folds to k
      {"É", 6},
      {"device", 0},     // no prefix matching
      {"deviceidx", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const Json* m = FindMember(obj, c.key);
    if (c.want == 0) {
      EXPECT_EQ(m, nullptr) << c.key;
    } else {
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(*m, c.want) << c.key;
    }
  }
  // Non-objects never yield a member, even when the key could index an array or equals the
  // string's own value.
  EXPECT_EQ(FindMember(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(FindMember(Json("name"), "name"), nullptr);
  // Invalid bytes only match the same bytes.
  const Json raw = {{std::string("a\xff"), 1}};
  // Only the valid "a" folds to "A"; the invalid byte after it must be the same byte on both
  // sides.
  EXPECT_NE(FindMember(raw, std::string("A\xff")), nullptr);
  EXPECT_EQ(FindMember(raw, std::string("A\xfe")), nullptr);
}

// name defaults to "unset" so tests can tell an untouched field from one that was written.
struct Device {
  std::string name = "unset";
  int64_t port = 0;
  bool online = false;
  std::vector<std::string> tags;
  Time seen;
  UUID id;
  B64Bytes key;
  RawJSON extra;
};

Error Read(const Json& j, Device& d) {
  // Each field call is skipped once an earlier one failed, so error() holds the first failure.
  return ObjectReader(j)
      .field("name", d.name)
      .field("port", d.port)
      .field("online", d.online)
      .field("tags", d.tags)
      .field("seen", d.seen)
      .field("id", d.id)
      .field("key", d.key)
      .field("extra", d.extra)
      .error();
}

TEST(ObjectReaderTest, DecodesWithoutRegardToCase) {
  // The keys differ in case from the field names, and "unknown" matches no field; neither causes
  // an error.
  const Json j = Json::parse(R"({
    "NAME": "laptop", "Port": 8443, "ONLINE": true, "Tags": ["a"],
    "Seen": "2024-05-06T07:08:09.5+02:00", "ID": "8F14E45F-CEEA-4E7A-9C1B-2A3B4C5D6E7F",
    "Key": "AQID", "Extra": {"x": [1, null]}, "unknown": 1})");
  Device d;
  ASSERT_TRUE(Read(j, d).ok()) << Read(j, d).text();
  EXPECT_EQ(d.name, "laptop");
  EXPECT_EQ(d.port, 8443);
  EXPECT_TRUE(d.online);
  EXPECT_EQ(d.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(d.seen.Format(), "2024-05-06T07:08:09.5+02:00");
  EXPECT_EQ(d.id.String(), "8f14e45f-ceea-4e7a-9c1b-2a3b4c5d6e7f");
  EXPECT_EQ(d.key.bytes, (Bytes{1, 2, 3}));
  // A raw member comes back as compact text with the spaces removed.
  EXPECT_EQ(d.extra.text, R"({"x":[1,null]})");
}

TEST(ObjectReaderTest, AbsentAndNullKeepFields) {
  Device d;
  // A null member leaves name at its default instead of clearing it.
  ASSERT_TRUE(Read(Json::parse(R"({"name": null})"), d).ok());
  EXPECT_EQ(d.name, "unset");
}

TEST(ObjectReaderTest, FirstBadMemberIsReported) {
  struct Case {
    const char* json;
    const char* member;
  };
  // In the second row both port and online are wrong, but only port, read first, is reported.
  const Case cases[] = {
      {R"({"name": 5})", "\"name\""},
      {R"({"port": "x", "online": 3})", "\"port\""},
      {R"({"seen": "yesterday"})", "\"seen\""},
      {R"({"id": "not-a-uuid"})", "\"id\""},
      {R"({"key": "A"})", "\"key\""},
  };
  for (const auto& c : cases) {
    Device d;
    const Error e = Read(Json::parse(c.json), d);
    ASSERT_FALSE(e.ok()) << c.json;
    EXPECT_NE(e.text().find(c.member), std::string::npos) << e.text();
    // field decodes into a copy and assigns it only on success, so the default survives a failed
    // read.
    EXPECT_EQ(d.name, "unset") << "a bad member must leave its field alone";
  }
}

TEST(ObjectWriterTest, OmitEmpty) {
  struct Case {
    const char* name;
    OrderedJson value;
    bool empty;
  };
  const Case cases[] = {
      {"null", nullptr, true},
      {"false", false, true},
      {"true", true, false},
      {"int zero", 0, true},
      {"negative", -1, false},
      {"unsigned zero", 0u, true},
      {"float zero", 0.0, true},
      {"float", 0.5, false},
      {"empty text", "", true},
      {"text", "x", false},
      {"empty array", OrderedJson::array(), true},
      {"array", OrderedJson::array({0}), false},
      {"empty object", OrderedJson::object(), true},
      {"object", OrderedJson::object({{"a", 0}}), false},
  };
  for (const auto& c : cases) {
    // Each value is checked three ways: IsEmptyJson directly, a writer with omitEmpty that must
    // drop exactly the empty values, and a default writer that keeps every value.
    EXPECT_EQ(ObjectWriter::IsEmptyJson(c.value), c.empty) << c.name;
    ObjectWriter w;
    w.field("v", c.value, true);
    EXPECT_EQ(w.take().contains("v"), !c.empty) << c.name;
    ObjectWriter kept;
    kept.field("v", c.value);
    EXPECT_TRUE(kept.take().contains("v")) << c.name;
  }
}

TEST(ObjectWriterTest, KeepsOrderAndWritesTypes) {
  ObjectWriter w;
  // raw defaults to omitEmpty, so "absent" disappears while "absentKept" is written as null. The
  // unparsable "broken" also becomes null, and params keeps b before a.
  w.field("z", 1)
      .field("seen", Time())
      .field("id", UUID())
      .field("key", B64Bytes{{0xff}})
      .field("skip", std::string(), true)
      .raw("params", RawJSON{R"({"b":1, "a":2})"})
      .raw("absent", RawJSON{})
      .raw("absentKept", RawJSON{}, false)
      .raw("broken", RawJSON{"{nope"});
  EXPECT_EQ(DumpJson(w.take()),
            R"({"z":1,"seen":"0001-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000",)"
            R"("key":"/w==","params":{"b":1,"a":2},"absentKept":null,"broken":null})");
}

}  // namespace
}  // namespace qmh::core

namespace qmh::core {
namespace {

TEST(JsonOrder, ParsedObjectsKeepTheirMemberOrder) {
  // The output equals the input byte for byte only because Json keeps document order; a sorted map
  // would put alpha first.
  const std::string text = R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[3,2]})";
  auto j = ParseJson(text);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(DumpJson(*j), text);
}

TEST(JsonDepth, DeepValuesAreRefusedBeforeParsing) {
  // Builds a value of `levels` opening brackets followed by as many closing ones.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit itself passes and one more level fails. Brackets inside strings are not counted,
  // even after an escaped quote.
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(200000), false},  // would overflow the stack when written out again
      {"\"" + std::string(100000, '[') + "\"", true},  // brackets inside text do not count
      {R"({"a":"\"[[[","b":[1]})", true},            // nor do they after an escaped quote
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    EXPECT_EQ(j.ok(), c.ok) << c.text.substr(0, 40);
    if (j.ok()) {
      // Accepted values must also dump, since dumping is the recursive step the depth limit
      // protects.
      EXPECT_FALSE(DumpJson(*j).empty());
    }
  }
}

}  // namespace
}  // namespace qmh::core
