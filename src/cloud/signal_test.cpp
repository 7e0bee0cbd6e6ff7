/*
 * Checks that the envelope decodes what the service sends, refuses what is not an envelope and
 * writes only the members that are set, plus the rules for the pake and link_pending payloads.
 */
#include "cloud/signal.h"

#include <gtest/gtest.h>

namespace qmh::cloud {
namespace {

constexpr const char* kPhone = "99d23e64-dbe3-4e07-9d8b-eb14031463d3";
constexpr const char* kLink = "d0ba84e3-d1ed-4921-88d2-7808e9f1b9df";

TEST(SignalMsg, DecodesWhatTheServiceSends) {
  // The upper-case "T" still matches. "data" is kept as its JSON text and not interpreted here, so
  // a pairing_id of "x" passes at this level.
  auto m = DecodeMsg(std::string(R"({"T":"link_pending","from":")") + kPhone + R"(","link":")" + kLink +
                     R"(","data":{"pairing_id":"x"},"extra":[1,2]})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->t, "link_pending");
  EXPECT_EQ(m->from->String(), kPhone);
  EXPECT_EQ(m->link->String(), kLink);
  EXPECT_EQ(m->data.text, R"({"pairing_id":"x"})");
  EXPECT_FALSE(m->online.has_value());

  auto hello = DecodeMsg(std::string(R"({"t":"hello","peers":[{"id":")") + kPhone + R"(","online":true}]})");
  ASSERT_TRUE(hello.ok()) << hello.error().text();
  ASSERT_EQ(hello->peers.size(), 1u);
  EXPECT_TRUE(hello->peers[0].online);
}

TEST(SignalMsg, RefusesWhatIsNotAnEnvelope) {
  // Each row breaks a different rule: no JSON, not an object, a type error at the top level, or a
  // type error inside a peer entry or in the shape of "peers".
  const char* bad[] = {
      "",                                   // no JSON
      "[1]",                                // not an object
      R"({"t":5})",                         // type as a number
      R"({"t":"presence","from":"nope"})",  // "from" no UUID
      R"({"t":"presence","online":"yes"})", // "online" no boolean
      R"({"t":"hello","peers":[{"id":1}]})",
      R"({"t":"hello","peers":{}})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeMsg(text).ok()) << text;
}

TEST(SignalMsg, WritesOnlyWhatIsSet) {
  Msg ping;
  ping.t = "ping";
  EXPECT_EQ(EncodeMsg(ping), R"({"t":"ping"})");

  Msg pake;
  pake.t = "pake";
  pake.to = core::UUID::Parse(kPhone).value();
  pake.data = EncodePakeMsg(PakeMsg{.step = 2, .err = kPakeLocked, .retryAfter = 899});
  EXPECT_EQ(EncodeMsg(pake),
            std::string(R"({"t":"pake","to":")") + kPhone + R"(","data":{"step":2,"err":"locked","retry_after":899}})");
  // Round trip: 899 goes through EncodePakeMsg, EncodeMsg, DecodeMsg and DecodePakeMsg and comes
  // back unchanged.
  auto back = DecodeMsg(EncodeMsg(pake));
  ASSERT_TRUE(back.ok());
  auto p = DecodePakeMsg(back->data);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->retryAfter, 899);
  EXPECT_EQ(p->err, "locked");
}

TEST(SignalPayloads, PakeStepMustBeAWholeNumber) {
  struct Case {
    const char* data;
    bool ok;
  } cases[] = {
      {R"({"step":1,"a":"QUJD"})", true},
      {R"({"step":1.5})", false},
      {R"({"step":"1"})", false},
      {R"({"step":18446744073709551615})", false},
      {R"({"step":3,"c":7})", false},
      {"null", true},  // an empty record: step 0, ignored by its reader
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePakeMsg(core::RawJSON{c.data}).ok(), c.ok) << c.data;
  // Empty data differs from the text "null": it fails.
  EXPECT_FALSE(DecodePakeMsg(core::RawJSON{}).ok());
}

TEST(SignalPayloads, PendingData) {
  auto p = DecodePendingData(core::RawJSON{std::string(R"({"pairing_id":")") + kLink +
                                           R"(","name":"Pixel","sign_pub":"a","dh_pub":"b","dh_sig":"c"})"});
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->name, "Pixel");
  EXPECT_EQ(p->dhSig, "c");
  // pairing_id must be a UUID and name must be text.
  EXPECT_FALSE(DecodePendingData(core::RawJSON{R"({"pairing_id":"nope"})"}).ok());
  EXPECT_FALSE(DecodePendingData(core::RawJSON{R"({"name":3})"}).ok());
}

}  // namespace
}  // namespace qmh::cloud
