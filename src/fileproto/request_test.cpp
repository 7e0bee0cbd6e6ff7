/*
 * Checks DecodeRequest against tables of cases. Accepted inputs must decode to exactly the listed
 * fields, with case-insensitive keys, ignored extra members, null taken as absent and the int64
 * limits kept. Refused inputs cover malformed JSON, roots that are not objects, and members of the
 * wrong type or out of range.
 */
#include "fileproto/request.h"

#include <gtest/gtest.h>

#include <string>

namespace qmh::fileproto {
namespace {

// Passes the string's bytes as the message span, without any terminating null.
core::Result<Request> decode(const std::string& s) {
  return DecodeRequest({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(DecodeRequest, Accepted) {
  struct Case {
    const char* json;
    Request want;
  } cases[] = {
      {R"({"op":"read","folder":"f","rel":"a/b","offset":5,"len":7})", {"read", "f", "a/b", "", "", "", false, 5, 7}},
      {R"({"OP":"list","Folder":"f","REL":"x"})", {"list", "f", "x", "", "", "", false, 0, 0}},
      {R"({"op":"put","name":"n","final":true,"offset":-3,"len":0,"extra":[1,{"a":2}]})", {"put", "", "", "", "", "n", true, -3, 0}},
      {R"({"op":"search","query":"zażółć","cat":"doc"})", {"search", "", "", "zażółć", "doc", "", false, 0, 0}},
      {R"({"op":null,"offset":null})", {}},
      {R"({})", {}},
      {R"(null)", {}},
      {R"({"offset":9223372036854775807})", {"", "", "", "", "", "", false, INT64_MAX, 0}},
      {R"({"offset":-9223372036854775808})", {"", "", "", "", "", "", false, INT64_MIN, 0}},
  };
  // Each field is compared on its own, so a failure names both the field and the input.
  for (const auto& c : cases) {
    auto r = decode(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
    EXPECT_EQ(r->Op, c.want.Op) << c.json;
    EXPECT_EQ(r->Folder, c.want.Folder) << c.json;
    EXPECT_EQ(r->Rel, c.want.Rel) << c.json;
    EXPECT_EQ(r->Query, c.want.Query) << c.json;
    EXPECT_EQ(r->Cat, c.want.Cat) << c.json;
    EXPECT_EQ(r->Name, c.want.Name) << c.json;
    EXPECT_EQ(r->Final, c.want.Final) << c.json;
    EXPECT_EQ(r->Offset, c.want.Offset) << c.json;
    EXPECT_EQ(r->Len, c.want.Len) << c.json;
  }
}

// Every case must fail. 9223372036854775808 is one above INT64_MAX, while 1.5 and 1e30 are not
// integers, so readInt refuses them instead of truncating.
TEST(DecodeRequest, Refused) {
  for (const char* json : {
           "",
           "{",
           "not json",
           "[]",
           R"("list")",
           "5",
           R"({"op":5})",
           R"({"final":"yes"})",
           R"({"offset":1.5})",
           R"({"len":"7"})",
           R"({"offset":9223372036854775808})",
           R"({"len":1e30})",
       }) {
    EXPECT_FALSE(decode(json).ok()) << json;
  }
}

}  // namespace
}  // namespace qmh::fileproto
