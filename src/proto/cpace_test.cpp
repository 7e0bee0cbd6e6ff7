/*
 * Tests the CPace layer with GoogleTest. It checks the exact byte layout and size limits of the
 * context string and that a full exchange agrees. It also checks that each run draws fresh
 * randomness, that changing a single input still completes but gives different keys, and that
 * malformed A or B messages fail with the expected error. Each parameterised suite carries a name
 * field, which the lambda at its instantiation turns into the test name. Exchanges use the random
 * overloads, so tests compare keys and messages with each other rather than with fixed values.
 */
#include "proto/cpace.h"

#include <gtest/gtest.h>

#include "proto/testing.h"

namespace qmh::proto::cpace {
namespace {

using testing::PrintTo;
using core::Bytes;
using testing::H;
using testing::ToHex;

// A fixed 32-byte password and context used by every exchange below; each mismatch case changes
// one of them.
const Bytes kPassword(32, 0x42);
const Info kInfo{"party-a", "party-b", {1, 2, 3}};

TEST(ContextString, LengthPrefixedItemsInOrder) {
  auto ci = ContextString(Info{"A", "BB", {0x01}});
  ASSERT_TRUE(ci.ok());
  // Each item appears as its 2-byte length followed by its bytes. The prefixes are 000a before the
  // 10-byte tag, 0001 before party A's one byte, 0002 before party B's two bytes and 0001 before
  // the single AD byte.
  EXPECT_EQ(ToHex(*ci), "000a" "63706163652d72323535" "000141" "00024242" "000101");
}

// The sizes of party A, party B and AD to build, and whether ContextString should accept them.
struct ItemCase {
  std::string name;
  std::size_t a, b, ad;
  bool ok;
};

class ContextLimitTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ContextLimitTest, ItemsUpTo65535Bytes) {
  const auto& c = GetParam();
  auto ci = ContextString(Info{std::string(c.a, 'a'), std::string(c.b, 'b'), Bytes(c.ad, 0xad)});
  EXPECT_EQ(ci.ok(), c.ok);
  if (!c.ok) {
    EXPECT_TRUE(ci.error().Is(kContextTooLong));
  } else {
    // 12 is the tag with its prefix and 6 covers the other three prefixes. For example, AMax gives
    // 12 + 6 + 65535 = 65553 bytes.
    EXPECT_EQ(ci->size(), 12 + 6 + c.a + c.b + c.ad);
  }
}

// Each item is tried at 65535 bytes, the largest a 2-byte prefix can hold, and at 65536, which
// must be refused.
INSTANTIATE_TEST_SUITE_P(All, ContextLimitTest,
                         ::testing::Values(ItemCase{"AllEmpty", 0, 0, 0, true}, ItemCase{"AMax", 65535, 0, 0, true},
                                           ItemCase{"ATooLong", 65536, 0, 0, false},
                                           ItemCase{"BTooLong", 0, 65536, 0, false},
                                           ItemCase{"ADMax", 0, 0, 65535, true},
                                           ItemCase{"ADTooLong", 0, 0, 65536, false}),
                         [](const auto& tp) { return tp.param.name; });

// An oversized AD must stop Start before any message exists. It must also stop Respond, even when
// A itself is well formed.
TEST(CPace, OverlongContextFailsTheExchange) {
  Info big = kInfo;
  big.ad.assign(65536, 0);
  auto init = Initiator::Start(kPassword, big);
  ASSERT_FALSE(init.ok());
  EXPECT_TRUE(init.error().Is(kContextTooLong));
  auto good = Initiator::Start(kPassword, kInfo);
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(Respond(kPassword, good->message(), big).ok());
}

TEST(CPace, BothSidesAgree) {
  auto init = Initiator::Start(kPassword, kInfo);
  ASSERT_TRUE(init.ok()) << init.error().text();
  ASSERT_EQ(init->message().size(), kMessageASize);
  auto resp = Respond(kPassword, init->message(), kInfo);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  ASSERT_EQ(resp->message.size(), kMessageBSize);
  auto key = init->Finish(resp->message);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->size(), 32u);
  // Comparing as hex checks the SecretBytes contents and prints readable values on failure.
  EXPECT_EQ(ToHex(*key), ToHex(resp->sessionKey));
}

TEST(CPace, FreshRandomnessEachRun) {
  auto a = Initiator::Start(kPassword, kInfo);
  auto b = Initiator::Start(kPassword, kInfo);
  ASSERT_TRUE(a.ok() && b.ok());
  // Start draws a new salt and ya on each call, and Respond draws a new yb, so repeated runs give
  // different messages.
  EXPECT_NE(a->message(), b->message());
  auto r1 = Respond(kPassword, a->message(), kInfo);
  auto r2 = Respond(kPassword, a->message(), kInfo);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_NE(r1->message, r2->message);
}

struct MismatchCase {
  std::string name;
  Bytes password;
  Info info;
};

class MismatchTest : public ::testing::TestWithParam<MismatchCase> {};

// The responder differs in one input: the exchange completes but the keys differ.
TEST_P(MismatchTest, KeysDiffer) {
  const auto& c = GetParam();
  auto init = Initiator::Start(kPassword, kInfo);
  ASSERT_TRUE(init.ok());
  auto resp = Respond(c.password, init->message(), c.info);
  ASSERT_TRUE(resp.ok());
  auto key = init->Finish(resp->message);
  ASSERT_TRUE(key.ok());
  EXPECT_NE(ToHex(*key), ToHex(resp->sessionKey));
}

// Works on a copy and toggles the low bit of the last byte, which is a one-bit password change.
Bytes FlipLastBit(Bytes b) {
  b.back() ^= 1;
  return b;
}

// The Boundary case joins to the same characters as party-a and party-b. Only the length prefixes
// keep its context string different.
INSTANTIATE_TEST_SUITE_P(All, MismatchTest,
                         ::testing::Values(MismatchCase{"Password", FlipLastBit(kPassword), kInfo},
                                           MismatchCase{"PartyA", kPassword, Info{"party-x", "party-b", {1, 2, 3}}},
                                           MismatchCase{"PartyB", kPassword, Info{"party-a", "party-x", {1, 2, 3}}},
                                           MismatchCase{"AD", kPassword, Info{"party-a", "party-b", {1, 2, 4}}},
                                           // Same bytes, split differently between the items.
                                           MismatchCase{"Boundary", kPassword, Info{"party-ap", "arty-b", {1, 2, 3}}}),
                         [](const auto& tp) { return tp.param.name; });

// The same struct is reused for B below. lengthError selects whether kBadLength or kBadElement is
// expected.
struct BadACase {
  std::string name;
  std::string hex;  // message A
  bool lengthError;
};

class BadATest : public ::testing::TestWithParam<BadACase> {};

TEST_P(BadATest, RespondFailsWithoutMessage) {
  const auto& c = GetParam();
  auto r = Respond(kPassword, H(c.hex), kInfo);
  ASSERT_FALSE(r.ok());
  // Only an error comes back, so a refused A yields neither B nor a key.
  EXPECT_TRUE(r.error().Is(c.lengthError ? kBadLength : kBadElement)) << r.error().text();
}

// A 16-byte salt written as 32 hex digits. The salt itself is never validated, so only the element
// part decides each outcome.
const std::string kSalt = "7311471b923d827d46bf9e5a234fae5d";

// Len47 and Len49 put 31 and 33 bytes after the salt. The element cases are exactly 48 bytes, so
// they pass the length check and fail in yb·Ya with kBadElement.
INSTANTIATE_TEST_SUITE_P(
    All, BadATest,
    ::testing::Values(
        BadACase{"Empty", "", true}, BadACase{"SaltOnly", kSalt, true},
        BadACase{"Len47", kSalt + std::string(60, '0') + "e2", true},
        BadACase{"Len49", kSalt + "e2" + std::string(64, '0'), true},
        BadACase{"NonCanonicalP", kSalt + "ed" + std::string(60, 'f') + "7f", false},
        BadACase{"TopBitSet", kSalt + std::string(62, '0') + "80", false},
        BadACase{"Negative", kSalt + "01" + std::string(62, '0'), false},
        BadACase{"NotOnCurve", kSalt + "02" + std::string(62, '0'), false},
        BadACase{"Identity", kSalt + std::string(64, '0'), false}),
    [](const auto& tp) { return tp.param.name; });

class BadBTest : public ::testing::TestWithParam<BadACase> {};

// Finish checks B's length itself, then refuses a bad element while computing ya·B.
TEST_P(BadBTest, InitiatorRefuses) {
  const auto& c = GetParam();
  auto init = Initiator::Start(kPassword, kInfo);
  ASSERT_TRUE(init.ok());
  auto key = init->Finish(H(c.hex));
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().Is(c.lengthError ? kBadLength : kBadElement));
}

// Len31 and Len33 are 62 and 66 hex digits, one byte under and one byte over kMessageBSize.
INSTANTIATE_TEST_SUITE_P(All, BadBTest,
                         ::testing::Values(BadACase{"Empty", "", true}, BadACase{"Len31", std::string(62, '0'), true},
                                           BadACase{"Len33", std::string(66, '0'), true},
                                           BadACase{"Identity", std::string(64, '0'), false},
                                           BadACase{"NotOnCurve", "02" + std::string(62, '0'), false}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace qmh::proto::cpace
