/*
 * Checks ParseInbound on accepted and refused texts, and the exact serialized text of every
 * outbound builder.
 */
#include "envelope.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

const char* kID = "6f1c1f0e-59a4-4c61-9d37-2a2c1ec4c9a1";

TEST(Envelope, ParseInbound) {
  struct Case {
    std::string text;
    bool ok;
    std::string t;
    bool to, toBad, link, linkBad, data;
  };
  const std::string id = kID;
  // The "T" case parses as "t", so key lookup through FindMember accepts that spelling. A
  // non-string "t", a missing "t", an array, non-JSON and empty text are all refused.
  const Case cases[] = {
      {R"({"t":"ping"})", true, "ping", false, false, false, false, false},
      {R"({"T":"ping"})", true, "ping", false, false, false, false, false},
      {R"({"t":"pake","to":")" + id + R"(","data":{"step":1}})", true, "pake", true, false, false, false, true},
      {R"({"t":"pake","to":"x","link":5})", true, "pake", false, true, false, true, false},
      {R"({"t":"signal","to":null,"link":")" + id + R"("})", true, "signal", false, false, true, false, false},
      {R"({"t":1})", false, "", false, false, false, false, false},
      {R"({"x":"ping"})", false, "", false, false, false, false, false},
      {R"(["ping"])", false, "", false, false, false, false, false},
      {"not json", false, "", false, false, false, false, false},
      {"", false, "", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto in = ParseInbound(c.text);
    ASSERT_EQ(in.has_value(), c.ok) << c.text;
    if (!in) continue;
    EXPECT_EQ(in->t, c.t) << c.text;
    EXPECT_EQ(in->to.has_value(), c.to) << c.text;
    EXPECT_EQ(in->toBad, c.toBad) << c.text;
    EXPECT_EQ(in->link.has_value(), c.link) << c.text;
    EXPECT_EQ(in->linkBad, c.linkBad) << c.text;
    EXPECT_EQ(in->data.has_value(), c.data) << c.text;
  }
}

TEST(Envelope, Outbound) {
  const core::UUID a = *core::UUID::Parse(kID);
  const core::UUID b = *core::UUID::Parse("00000000-0000-4000-8000-000000000001");
  const std::string as = a.String(), bs = b.String();
  // The members are deliberately not in alphabetical order, so the expected text shows that data
  // keeps its own member order.
  const core::Json data = core::Json::parse(R"({"z":1,"a":[true]})");
  struct Case {
    std::string got, want;
  };
  // The PongMsg case with an object id shows such an id being dropped rather than echoed.
  const Case cases[] = {
      {HelloMsg({{a, true}, {b, false}}),
       R"({"t":"hello","peers":[{"id":")" + as + R"(","online":true},{"id":")" + bs + R"(","online":false}]})"},
      {HelloMsg({}), R"({"t":"hello","peers":[]})"},
      {PresenceMsg(a, false), R"({"t":"presence","from":")" + as + R"(","online":false})"},
      {PongMsg(std::nullopt), R"({"t":"pong"})"},
      {PongMsg(core::Json("p1")), R"({"t":"pong","id":"p1"})"},
      {PongMsg(core::Json::object()), R"({"t":"pong"})"},
      {ErrorMsg("not_linked", core::Json(7)), R"({"t":"error","id":7,"code":"not_linked"})"},
      {PakeMsg(a, b, data), R"({"t":"pake","from":")" + as + R"(","link":")" + bs + R"(","data":{"z":1,"a":[true]}})"},
      {SignalMsg(a, "127.0.0.1", data),
       R"({"t":"signal","from":")" + as + R"(","ip":"127.0.0.1","data":{"z":1,"a":[true]}})"},
      {SignalMsg(a, "::1", std::nullopt), R"({"t":"signal","from":")" + as + R"(","ip":"::1"})"},
      {LinkMsg("link_revoked", a, b), R"({"t":"link_revoked","from":")" + as + R"(","link":")" + bs + R"("})"},
  };
  // Raw strings are compared, so member order, spacing and escaping all count.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace qmh::clouddev
