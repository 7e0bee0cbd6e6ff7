/*
 * Pins the shared byte layouts against hand-written expectations. The cases are: SigMsg framing
 * for edge cases, agreement of its two overloads, Base64url encoding, strict decoding with each
 * refusal reason as a case, the byte order of a UUID, and the size and key order of the transfer
 * prologue.
 */
#include "proto/proto.h"

#include <gtest/gtest.h>

#include "proto/testing.h"

namespace qmh::proto {
namespace {

using testing::PrintTo;
using testing::H;
using testing::ToHex;

struct SigMsgCase {
  std::string name;
  std::string label;
  std::vector<Bytes> parts;
  std::string want;
};

class SigMsgTest : public ::testing::TestWithParam<SigMsgCase> {};

TEST_P(SigMsgTest, Layout) {
  const auto& c = GetParam();
  // The vector overload is checked here; SpanFormMatchesVectorForm ties it to the span overload.
  EXPECT_EQ(ToHex(SigMsg(c.label, c.parts)), c.want);
}

// EmptyLabel still writes the zero byte before the first length. EmptyPart writes a zero length
// and no bytes. Part300 shows 300 as 0x12c in the length field.
INSTANTIATE_TEST_SUITE_P(
    All, SigMsgTest,
    ::testing::Values(SigMsgCase{"NoParts", "ab", {}, "616200"}, SigMsgCase{"EmptyLabel", "", {{0x01}}, "000000000101"},
                      SigMsgCase{"EmptyPart", "a", {{}}, "610000000000"},
                      SigMsgCase{"TwoParts", "a", {{0xff}, {0x01, 0x02}}, "6100" "00000001ff" "000000020102"},
                      // The length is 4 bytes big-endian, not one byte.
                      SigMsgCase{"Part300", "a", {Bytes(300, 0xaa)}, "6100" "0000012c" + std::string(600, 'a')}),
    [](const auto& tp) { return tp.param.name; });

TEST(SigMsg, SpanFormMatchesVectorForm) {
  // The 70000-byte part (0x11170) needs three nonzero length bytes, and the empty part checks a
  // zero length in the span form.
  const Bytes a{1, 2, 3}, b{}, c(70000, 7);
  EXPECT_EQ(SigMsg("qmh-x", {a, b, c}), SigMsg("qmh-x", std::vector<Bytes>{a, b, c}));
}

TEST(B64, UrlAlphabetWithoutPadding) {
  EXPECT_EQ(B64(H("fbff")), "-_8");
  // 32 bytes are 256 bits, which take 43 six-bit characters, with no padding after them.
  EXPECT_EQ(B64(Bytes(32, 0)), std::string(43, 'A'));
  EXPECT_EQ(B64({}), "");
}

struct UnB64Case {
  std::string name;
  std::string text;
  bool ok;
  std::string hex;
};

class UnB64Test : public ::testing::TestWithParam<UnB64Case> {};

TEST_P(UnB64Test, Strict) {
  const auto& c = GetParam();
  auto r = UnB64(c.text);
  ASSERT_EQ(r.ok(), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(ToHex(*r), c.hex);
  }
}

// LeftoverBits: the 12 bits of "AB" make one byte with four spare bits, which the B makes nonzero.
// LengthOneModFour leaves a lone character of 6 bits, too few for a byte. NulByte is built with an
// explicit length so its zero byte is kept.
INSTANTIATE_TEST_SUITE_P(All, UnB64Test,
                         ::testing::Values(UnB64Case{"Empty", "", true, ""}, UnB64Case{"OneByte", "_w", true, "ff"},
                                           UnB64Case{"TwoBytes", "-_8", true, "fbff"},
                                           UnB64Case{"LeftoverBits", "AB", false, ""},
                                           UnB64Case{"LeftoverBits2", "AAB", false, ""},
                                           UnB64Case{"Padding", "AA==", false, ""},
                                           UnB64Case{"OnePad", "AAA=", false, ""},
                                           UnB64Case{"LengthOneModFour", "AAAAA", false, ""},
                                           UnB64Case{"StdPlus", "AA+A", false, ""},
                                           UnB64Case{"StdSlash", "AA/A", false, ""},
                                           UnB64Case{"Space", "AA A", false, ""},
                                           UnB64Case{"NulByte", std::string("AA\0A", 4), false, ""},
                                           UnB64Case{"HighByte", "AA\xc3\xa9", false, ""}),
                         [](const auto& tp) { return tp.param.name; });

TEST(UUIDBytes, OrderOfTheHexDigits) {
  auto u = core::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(ToHex(UUIDBytes(*u)), "00112233445566778899aabbccddeeff");
}

TEST(TransferPrologue, LinkThenComputerThenPhone) {
  auto link = core::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(link.ok());
  const Bytes pc(32, 0x11), phone(32, 0x22);
  const Bytes p = TransferPrologue(*link, pc, phone);
  // The label and its zero take 16 bytes; the parts take 4+16, 4+32 and 4+32 = 92. 16 + 92 = 108.
  ASSERT_EQ(p.size(), 108u);
  EXPECT_EQ(ToHex(p), ToHex(SigMsg("qmh-transfer-v1", {UUIDBytes(*link), pc, phone})));
  // Swapping the keys must change the prologue: the order carries the roles.
  EXPECT_NE(p, TransferPrologue(*link, phone, pc));
}

}  // namespace
}  // namespace qmh::proto
