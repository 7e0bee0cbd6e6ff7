/*
 * Tests the DCEP codec from both ends: fixed wire bytes for an open and an ack, encode-then-parse
 * round trips over every channel type, hand-built malformed opens the parser must refuse, the
 * first-byte type probe, the sender-side check, and the cut of an overlong label. The Open helper
 * builds its wire forms from a 12-byte header whose length fields may disagree with the bytes that
 * follow, which is how the truncation and overrun cases are made.
 */
#include "rtc/dcep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmh::rtc {
namespace {

using core::Bytes;

// Type 0x81 is partial-retransmit and unordered. Priority and reliability go out big-endian, then
// label length 2 and protocol length 1, then "ab" and "p" with no separator between them.
TEST(Dcep, OpenWireForm) {
  DcepOpen open{0x81, 0x0102, 0x03040506, "ab", "p"};
  EXPECT_EQ(EncodeDcepOpen(open),
            (Bytes{0x03, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x02, 0x00, 0x01, 'a', 'b', 'p'}));
}

TEST(Dcep, AckIsTheTypeByteAlone) {
  EXPECT_EQ(EncodeDcepAck(), Bytes{0x02});
  auto t = DcepMessageType(EncodeDcepAck());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, DcepType::kAck);
}

struct RoundTripCase {
  std::string name;
  DcepOpen open;
};

class DcepRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Each case must pass CheckDcepOpen first, because the encoder would cut oversized text and the
// parsed value would then differ. The wire size is exactly the 12-byte header plus both strings,
// e.g. 12 + 4 + 0 = 16 bytes for "Reliable".
TEST_P(DcepRoundTripTest, ParsesBackTheSame) {
  const DcepOpen& open = GetParam().open;
  ASSERT_FALSE(CheckDcepOpen(open));
  const Bytes wire = EncodeDcepOpen(open);
  EXPECT_EQ(wire.size(), 12 + open.label.size() + open.protocol.size());
  auto t = DcepMessageType(wire);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, DcepType::kOpen);
  auto back = ParseDcepOpen(wire);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, open);
}

// LongestLabel puts both lengths at the 65,535-byte limit, a 131,082-byte message; TimedUnordered
// carries multi-byte UTF-8, whose lengths count bytes, not characters.
INSTANTIATE_TEST_SUITE_P(
    All, DcepRoundTripTest,
    ::testing::Values(RoundTripCase{"Empty", DcepOpen{}},
                      RoundTripCase{"Reliable", DcepOpen{kChannelReliable, 256, 0, "chat", ""}},
                      RoundTripCase{"ReliableUnordered", DcepOpen{0x80, 0, 0, "files", "proto/1"}},
                      RoundTripCase{"Rexmit", DcepOpen{0x01, 0xffff, 3, "x", ""}},
                      RoundTripCase{"RexmitUnordered", DcepOpen{0x81, 1, 0xffffffff, "", "y"}},
                      RoundTripCase{"Timed", DcepOpen{0x02, 128, 1500, "timed", ""}},
                      RoundTripCase{"TimedUnordered", DcepOpen{0x82, 512, 100, "zażółć", "gęślą"}},
                      RoundTripCase{"LongestLabel", DcepOpen{0x00, 0, 0, std::string(65535, 'l'), std::string(65535, 'p')}}),
    [](const auto& tp) { return tp.param.name; });

// A valid open for the "chat" label with protocol "p" and the given lengths field bytes.
Bytes Open(std::vector<uint8_t> tail, uint8_t type = 0x00, uint16_t labelLen = 4, uint16_t protoLen = 1) {
  // Bytes 8 to 11 hold the two lengths big-endian as given, whatever tail is appended, so 0xffff
  // becomes 0xff 0xff even with only five body bytes.
  Bytes b{0x03, type, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(labelLen >> 8), static_cast<uint8_t>(labelLen),
          static_cast<uint8_t>(protoLen >> 8), static_cast<uint8_t>(protoLen)};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

struct BadOpenCase {
  std::string name;
  Bytes wire;
};

class BadDcepOpenTest : public ::testing::TestWithParam<BadOpenCase> {};

// Beyond failing, each refusal's text must start with "dcep: ", so the error shows where it came
// from.
TEST_P(BadDcepOpenTest, Refused) {
  auto open = ParseDcepOpen(GetParam().wire);
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().text().starts_with("dcep: ")) << open.error().text();
}

// With the default lengths 4 and 1 a valid body is five bytes: LabelCut gives three,
// ProtocolMissing four, TrailingByte six. Types 0x03, 0x83 and 0x40 set bits no known channel type
// uses. ProtocolNotUtf8 ends on 0xc3, a UTF-8 lead byte with no continuation.
INSTANTIATE_TEST_SUITE_P(
    All, BadDcepOpenTest,
    ::testing::Values(BadOpenCase{"Empty", {}},
                      BadOpenCase{"HeaderCut", Bytes{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      BadOpenCase{"LabelCut", Open({'c', 'h', 'a'})},
                      BadOpenCase{"ProtocolMissing", Open({'c', 'h', 'a', 't'})},
                      BadOpenCase{"TrailingByte", Open({'c', 'h', 'a', 't', 'p', 0})},
                      BadOpenCase{"LengthsPastEnd", Open({'c', 'h', 'a', 't', 'p'}, 0x00, 0xffff, 0xffff)},
                      BadOpenCase{"Ack", Bytes{0x02}},
                      BadOpenCase{"NotOpen", Bytes{0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      BadOpenCase{"ChannelType03", Open({'c', 'h', 'a', 't', 'p'}, 0x03)},
                      BadOpenCase{"ChannelType83", Open({'c', 'h', 'a', 't', 'p'}, 0x83)},
                      BadOpenCase{"ChannelType40", Open({'c', 'h', 'a', 't', 'p'}, 0x40)},
                      BadOpenCase{"LabelNotUtf8", Open({'c', 0xff, 'a', 't', 'p'})},
                      BadOpenCase{"ProtocolNotUtf8", Open({'c', 'h', 'a', 't', 0xc3})}),
    [](const auto& tp) { return tp.param.name; });

// Only the first byte decides, so 0x03 alone passes here although ParseDcepOpen would refuse it;
// 0x04 is refused even with a body.
TEST(Dcep, MessageType) {
  struct Case {
    Bytes wire;
    bool ok;
    DcepType want;
  };
  for (const Case& c : std::vector<Case>{{{}, false, {}},
                                         {{0x00}, false, {}},
                                         {{0x01}, false, {}},
                                         {{0x02}, true, DcepType::kAck},
                                         {{0x03}, true, DcepType::kOpen},  // the type alone; the body is checked on parse
                                         {{0x04, 0x00}, false, {}},
                                         {{0xff}, false, {}}}) {
    auto t = DcepMessageType(c.wire);
    ASSERT_EQ(t.ok(), c.ok) << (c.wire.empty() ? -1 : c.wire[0]);
    if (c.ok) {
      EXPECT_EQ(*t, c.want);
    }
  }
}

// CheckDcepOpen returns an error that tests true when something is wrong; 65,536 bytes is one past
// what a 16-bit length field holds.
TEST(Dcep, CheckRefusesWhatCannotBeSent) {
  struct Case {
    std::string name;
    DcepOpen open;
  };
  for (const Case& c : std::vector<Case>{{"UnknownType", DcepOpen{0x03, 0, 0, "x", ""}},
                                         {"LabelTooLong", DcepOpen{0x00, 0, 0, std::string(65536, 'l'), ""}},
                                         {"ProtocolTooLong", DcepOpen{0x00, 0, 0, "", std::string(65536, 'p')}},
                                         {"LabelNotUtf8", DcepOpen{0x00, 0, 0, "\xff", ""}}}) {
    EXPECT_TRUE(CheckDcepOpen(c.open)) << c.name;
  }
}

// "ą" takes two UTF-8 bytes, so byte 65,535 is the first half of a character; the encoder must
// step back to 65,534 rather than send half of it, and the protocol after the label must still
// parse.
TEST(Dcep, OverlongLabelIsCutWhereTheLengthFieldStillHoldsIt) {
  std::string label;
  while (label.size() < 70000) label += "ą";  // two bytes each: 65,535 falls inside one
  const Bytes wire = EncodeDcepOpen(DcepOpen{0x00, 0, 0, label, "p"});
  auto back = ParseDcepOpen(wire);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->label.size(), 65534u);
  EXPECT_EQ(back->protocol, "p");
}

}  // namespace
}  // namespace qmh::rtc
