/*
 * Tests the JSON line records through tables. Each decode case gives a line, whether it must
 * decode, and the fields expected; IsEventLine is checked beside DecodeEvent. Encode compares
 * exact compact text, RoundTrip checks that decoding gives back what was encoded, and ErrorText
 * checks Error::Text and that the record wrapped by AsError is found again through FindError.
 */
#include "ipc/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qmh::ipc {
namespace {

// Nested(2) gives "[[]]"; the request table needs depth 100 to decode with the nesting kept and
// depth 100000 to be rejected.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Cases with ok false stop after the ok check, so their remaining fields stay at defaults; params
// holds the expected raw text, empty when absent or null.
struct RequestCase {
  std::string name;
  std::string line;
  bool ok;
  int64_t id = 0;
  std::string method;
  std::string params;
};

TEST(RecordsTest, DecodeRequest) {
  // 9223372036854775807 is the int64 maximum and passes through ReadID's unsigned branch; one more
  // is rejected there as out of range, while 1.5 and "1" fail as not an integer. Spaces inside
  // params are gone because ReadRaw dumps the member compactly.
  const std::vector<RequestCase> cases = {
      {"plain", R"({"id":7,"method":"status"})", true, 7, "status", ""},
      {"params null is absent", R"({"id":7,"method":"status","params":null})", true, 7, "status", ""},
      {"params kept compact", R"({"id":1,"method":"m","params":{ "b" : [1, 2] }})", true, 1, "m",
       R"({"b":[1,2]})"},
      {"params scalar", R"({"id":1,"method":"m","params":"x"})", true, 1, "m", R"("x")"},
      {"members any case", R"({"ID":3,"Method":"set_folders","PARAMS":{"a":1}})", true, 3,
       "set_folders", R"({"a":1})"},
      {"negative id", R"({"id":-5,"method":"m"})", true, -5, "m", ""},
      {"largest id", R"({"id":9223372036854775807,"method":"m"})", true, 9223372036854775807, "m",
       ""},
      {"id past int64", R"({"id":9223372036854775808,"method":"m"})", false},
      {"fractional id", R"({"id":1.5,"method":"m"})", false},
      {"id as text", R"({"id":"1","method":"m"})", false},
      {"method not text", R"({"id":1,"method":5})", false},
      {"array", R"([1,2])", false},
      {"not json", "status", false},
      {"empty line", "", false},
      {"trailing garbage", R"({"id":1,"method":"m"} x)", false},
      {"two objects", R"({"id":1,"method":"m"}{"id":2})", false},
      {"invalid utf-8", "{\"id\":1,\"method\":\"\xff\"}", false},
      {"moderate nesting", R"({"id":1,"method":"m","params":)" + Nested(100) + "}", true, 1, "m",
       Nested(100)},
      {"very deep nesting", R"({"id":1,"method":"m","params":)" + Nested(100000) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRequest(c.line);
    ASSERT_EQ(r.ok(), c.ok) << r.error().text();
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params.text, c.params);
  }
}

// Requests drop a null member, but responses keep "null" as the result text, since DecodeResponse
// reads it with keepNull set.
struct ResponseCase {
  std::string name;
  std::string line;
  bool ok;
  int64_t id = 0;
  std::string result;
  std::optional<Error> error;
};

TEST(RecordsTest, DecodeResponse) {
  // DecodeResponse returns as soon as a non-null error is read, so a result beside it stays empty;
  // a null error falls through to the result, and an event member is never looked at.
  const std::vector<ResponseCase> cases = {
      {"result", R"({"id":3,"result":true})", true, 3, "true"},
      {"null result kept", R"({"id":3,"result":null})", true, 3, "null"},
      {"no result", R"({"id":3})", true, 3, ""},
      {"error without message", R"({"Id":3,"Error":{"Code":"bad_request"}})", true, 3, "",
       Error{"bad_request", ""}},
      {"error wins over result", R"({"id":3,"error":{"code":"x","message":"y"},"result":1})", true,
       3, "", Error{"x", "y"}},
      {"null error is none", R"({"id":3,"error":null,"result":1})", true, 3, "1"},
      {"empty event name is a response", R"({"id":4,"event":"","result":5})", true, 4, "5"},
      {"error not an object", R"({"id":3,"error":"boom"})", false},
      {"error code not text", R"({"id":3,"error":{"code":1}})", false},
      {"id not integer", R"({"id":true})", false},
      {"not an object", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeResponse(c.line);
    ASSERT_EQ(r.ok(), c.ok) << r.error().text();
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->result.text, c.result);
    ASSERT_EQ(r->error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r->error->code, c.error->code);
      EXPECT_EQ(r->error->message, c.error->message);
    }
  }
}

// isEvent and ok are checked separately, IsEventLine first, though every case here expects both to
// agree.
struct EventCase {
  std::string name;
  std::string line;
  bool isEvent;  // IsEventLine
  bool ok;       // DecodeEvent
  std::string event;
  std::string data;
};

TEST(RecordsTest, EventLines) {
  // DecodeEvent turns a missing or null data member into "null" and rejects an empty name; only a
  // top-level event member counts, so one inside result is not an event.
  const std::vector<EventCase> cases = {
      {"null payload", R"({"event":"state","data":null})", true, true, "state", "null"},
      {"no payload carries null", R"({"event":"state"})", true, true, "state", "null"},
      {"members any case", R"({"EVENT":"need_access","Data":{"k":[1, 2]}})", true, true,
       "need_access", R"({"k":[1,2]})"},
      {"empty name", R"({"event":"","id":1})", false, false},
      {"null name", R"({"event":null,"id":1})", false, false},
      {"name not text", R"({"event":1})", false, false},
      {"response", R"({"id":1,"result":true})", false, false},
      {"event only nested", R"({"id":1,"result":{"event":"x"}})", false, false},
      {"array", R"(["event"])", false, false},
      {"broken json", R"({"event":"x","data":)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsEventLine(c.line), c.isEvent);
    auto r = DecodeEvent(c.line);
    ASSERT_EQ(r.ok(), c.ok) << r.error().text();
    if (!c.ok) continue;
    EXPECT_EQ(r->event, c.event);
    EXPECT_EQ(r->data.text, c.data);
  }
}

TEST(RecordsTest, Encode) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Encoding writes id first and leaves params and result out when empty; with an error the result
  // is dropped and an empty message is left out, while an event always carries data, "null" when
  // empty.
  const std::vector<Case> cases = {
      {"request without params", EncodeRequest({1, "status", {}}), R"({"id":1,"method":"status"})"},
      {"request with params", EncodeRequest({2, "set_language", {R"({"language":"pl"})"}}),
       R"({"id":2,"method":"set_language","params":{"language":"pl"}})"},
      {"response result", EncodeResponse({7, {"true"}, std::nullopt}), R"({"id":7,"result":true})"},
      {"response null result", EncodeResponse({7, {"null"}, std::nullopt}),
       R"({"id":7,"result":null})"},
      {"response empty result left out", EncodeResponse({7, {}, std::nullopt}), R"({"id":7})"},
      {"error leaves result out", EncodeResponse({7, {"1"}, Error{"not_ready", ""}}),
       R"({"id":7,"error":{"code":"not_ready"}})"},
      {"error with message", EncodeResponse({7, {}, Error{"network", "brak sieci"}}),
       R"({"id":7,"error":{"code":"network","message":"brak sieci"}})"},
      {"event without payload", EncodeEvent({"state", {}}), R"({"event":"state","data":null})"},
      {"event with payload", EncodeEvent({"progress", {R"({"n":1})"}}),
       R"({"event":"progress","data":{"n":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Params and results are compared as RawJSON, so the compact text that encoding writes must come
// back byte for byte; the method with non-ASCII letters checks that text survives the round trip.
TEST(RecordsTest, RoundTrip) {
  const std::vector<Request> requests = {
      {1, "status", {}}, {-9, "x", {R"([1,"two",{"3":null}])"}}, {42, "zażółć", {R"("ą")"}}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method);
    auto back = DecodeRequest(EncodeRequest(r));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->id, r.id);
    EXPECT_EQ(back->method, r.method);
    EXPECT_EQ(back->params, r.params);
  }
  const std::vector<Response> responses = {
      {1, {"true"}, std::nullopt}, {2, {}, Error{"other_user", "inny"}}, {3, {}, std::nullopt}};
  for (const auto& r : responses) {
    SCOPED_TRACE(r.id);
    auto back = DecodeResponse(EncodeResponse(r));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->id, r.id);
    EXPECT_EQ(back->result, r.result);
    ASSERT_EQ(back->error.has_value(), r.error.has_value());
    if (r.error) {
      EXPECT_EQ(back->error->Text(), r.error->Text());
    }
  }
}

TEST(RecordsTest, ErrorText) {
  struct Case {
    Error rec;
    std::string text;
  };
  // Text keeps the separator when the message is empty, as "not_ready: " shows.
  const std::vector<Case> cases = {
      {{"not_ready", ""}, "not_ready: "},
      {{"other_user", "Quillmere Home skonfigurował inny użytkownik tego komputera"},
       "other_user: Quillmere Home skonfigurował inny użytkownik tego komputera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.rec.Text(), c.text);
    core::Error err = AsError(c.rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.text);
    // Still found when a caller wraps it on the way up.
    for (const core::Error& e : {err, core::Error::Wrap("backend", err)}) {
      const Error* found = FindError(e);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->ErrorCode(), c.rec.code);
      EXPECT_EQ(found->message, c.rec.message);
    }
  }
  // An error with the same text but no record carries nothing to find, and neither does a default
  // Error.
  EXPECT_EQ(FindError(core::Error::New("not_ready: ")), nullptr);
  EXPECT_EQ(FindError(core::Error()), nullptr);
}

}  // namespace
}  // namespace qmh::ipc
