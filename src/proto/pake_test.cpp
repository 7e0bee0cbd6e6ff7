/*
 * Exercises the pairing exchange with generated contexts and PAKE passwords built from fixed
 * secrets. Exchange runs the phone's Start and the computer's PCRespond, optionally giving the
 * computer a different context, and keeps both results for checks. The tests cover a complete
 * exchange, which candidate values PCVerify accepts, a one-bit difference in the QR secret,
 * binding of each context field and of the role, refusal of wrong signing-key lengths, malformed
 * first messages, and many exchanges running in parallel threads.
 */
#include "proto/pake.h"

#include <gtest/gtest.h>

#include <thread>

#include "proto/kdf.h"
#include "proto/secrets.h"
#include "proto/testing.h"

namespace qmh::proto {
namespace {

using testing::PrintTo;
using core::Bytes;
using testing::ToHex;

// Keys of the right length in fixed byte patterns, with new UUIDs on each call. Copies of one
// result are needed wherever two contexts must agree.
PakeContext MakeContext() {
  PakeContext c;
  c.PhoneSignPub = Bytes(32, 0xa1);
  c.PCSignPub = Bytes(32, 0xb2);
  c.PairingID = core::UUID::New();
  c.LinkID = core::UUID::New();
  return c;
}

// Builds the PAKE password from a fixed password secret and a 32-byte QR secret whose last byte
// may vary. The default 0x33 makes that secret all 0x33.
Bytes Password(uint8_t qrLastByte = 0x33) {
  Bytes qr(32, 0x33);
  qr.back() = qrLastByte;
  return PakePassword(Bytes(32, 0x5a), qr).value().bytes();
}

// One complete exchange up to the computer's answer, kept for the checks.
struct Exchange {
  PakeContext c = MakeContext();
  std::optional<PhonePake> phone;
  std::optional<PCResponse> pc;

  // With pcContext null, the computer uses the same context as the phone. phone and pc are filled
  // only after both steps succeed.
  void Run(const Bytes& phonePassword, const Bytes& pcPassword, const PakeContext* pcContext = nullptr) {
    auto p = PhonePake::Start(phonePassword, c);
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto r = PCRespond(pcPassword, p->A(), pcContext ? *pcContext : c);
    ASSERT_TRUE(r.ok()) << r.error().text();
    phone.emplace(std::move(p).value());
    pc.emplace(std::move(r).value());
  }
};

// Success means both sides hold the same key and the computer accepts the phone's confirmation.
TEST(Pake, FullExchange) {
  Exchange x;
  x.Run(Password(), Password());
  EXPECT_EQ(x.pc->B.size(), 32u);
  EXPECT_EQ(x.pc->confirm.size(), kConfirmSize);
  auto s = x.phone->Finish(x.pc->B, x.pc->confirm);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(ToHex(s->key), ToHex(x.pc->pake.key));
  EXPECT_TRUE(x.pc->pake.PCVerify(s->confirm));
}

struct VerifyCase {
  std::string name;
  // Builds the value handed to PCVerify from the phone's and the computer's real confirmations.
  std::function<Bytes(const Bytes& phoneConfirm, const Bytes& pcConfirm)> make;
  bool want;
};

class PCVerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(PCVerifyTest, OnlyThePhonesConfirmation) {
  Exchange x;
  x.Run(Password(), Password());
  auto s = x.phone->Finish(x.pc->B, x.pc->confirm);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(x.pc->pake.PCVerify(GetParam().make(s->confirm, x.pc->confirm)), GetParam().want);
}

// ComputersOwn has the right length and key but the other role's label. Len31, Len33 and Empty
// fail the length check. FirstBit and LastBit flip the top bit of the first byte and the low bit
// of the last.
INSTANTIATE_TEST_SUITE_P(
    All, PCVerifyTest,
    ::testing::Values(
        VerifyCase{"Phone", [](const Bytes& ph, const Bytes&) { return ph; }, true},
        VerifyCase{"ComputersOwn", [](const Bytes&, const Bytes& pc) { return pc; }, false},
        VerifyCase{"Len31", [](const Bytes& ph, const Bytes&) { return Bytes(ph.begin(), ph.end() - 1); }, false},
        VerifyCase{"Len33",
                   [](const Bytes& ph, const Bytes&) {
                     Bytes b = ph;
                     b.push_back(0);
                     return b;
                   },
                   false},
        VerifyCase{"Empty", [](const Bytes&, const Bytes&) { return Bytes{}; }, false},
        VerifyCase{"FirstBit",
                   [](const Bytes& ph, const Bytes&) {
                     Bytes b = ph;
                     b.front() ^= 0x80;
                     return b;
                   },
                   false},
        VerifyCase{"LastBit",
                   [](const Bytes& ph, const Bytes&) {
                     Bytes b = ph;
                     b.back() ^= 1;
                     return b;
                   },
                   false}),
    [](const auto& tp) { return tp.param.name; });

TEST(Pake, OneBitOfTheQRSecretFailsBothConfirmations) {
  Exchange x;
  // 0x32 and 0x33 differ only in their lowest bit. CPace still completes, but the two keys differ,
  // so the confirmation fails.
  x.Run(Password(0x32), Password(0x33));
  auto s = x.phone->Finish(x.pc->B, x.pc->confirm);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kConfirmMismatch));
  // A phone that went on regardless would still be refused by the computer.
  auto key = x.phone->SessionKey(x.pc->B);
  ASSERT_TRUE(key.ok());
  auto phoneConfirm = Confirm(View(*key), kRolePhone, x.c);
  ASSERT_TRUE(phoneConfirm.ok());
  EXPECT_FALSE(x.pc->pake.PCVerify(*phoneConfirm));
}

struct ContextCase {
  std::string name;
  std::function<void(PakeContext&)> change;
};

class ContextBindingTest : public ::testing::TestWithParam<ContextCase> {};

// The computer works with a context that differs in one field: the confirmations
// must not match.
TEST_P(ContextBindingTest, ConfirmationsFail) {
  // The copy is taken before the change, so only the computer sees the altered field.
  Exchange x;
  PakeContext other = x.c;
  GetParam().change(other);
  x.Run(Password(), Password(), &other);
  auto s = x.phone->Finish(x.pc->B, x.pc->confirm);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kConfirmMismatch));
}

// Confirm alone binds every field too (and the role).
TEST_P(ContextBindingTest, ConfirmBindsTheField) {
  // Needs no CPace run: with a fixed key, only the context given to Confirm changes.
  const Bytes key(32, 9);
  PakeContext c = MakeContext(), other = c;
  GetParam().change(other);
  EXPECT_NE(Confirm(key, kRolePC, c).value(), Confirm(key, kRolePC, other).value());
}

// Each case flips one bit of one field. KeysSwapped keeps both values but exchanges them, which is
// caught because the message fixes the order of the keys.
INSTANTIATE_TEST_SUITE_P(All, ContextBindingTest,
                         ::testing::Values(ContextCase{"PhoneSignPub", [](PakeContext& c) { c.PhoneSignPub[0] ^= 1; }},
                                           ContextCase{"PCSignPub", [](PakeContext& c) { c.PCSignPub[31] ^= 1; }},
                                           ContextCase{"PairingID", [](PakeContext& c) { c.PairingID.bytes[0] ^= 1; }},
                                           ContextCase{"LinkID", [](PakeContext& c) { c.LinkID.bytes[15] ^= 1; }},
                                           ContextCase{"KeysSwapped",
                                                       [](PakeContext& c) { std::swap(c.PhoneSignPub, c.PCSignPub); }}),
                         [](const auto& tp) { return tp.param.name; });

// With 32-byte keys and 16-byte IDs the parts take 36+36+20+20 = 112 bytes. Adding
// "qmh-pake-v1-pc" and its zero (15) gives 127. Adding "qmh-pake-v1-phone" and its zero (18) gives
// 130.
TEST(Confirm, RolesDiffer) {
  const Bytes key(32, 9);
  const PakeContext c = MakeContext();
  EXPECT_NE(Confirm(key, kRolePC, c).value(), Confirm(key, kRolePhone, c).value());
  EXPECT_EQ(ConfirmMessage(kRolePC, c).size(), 127u);
  EXPECT_EQ(ConfirmMessage(kRolePhone, c).size(), 130u);
}

struct KeyLenCase {
  std::string name;
  std::size_t phone, pc;
};

class SignKeyLengthTest : public ::testing::TestWithParam<KeyLenCase> {};

// Both sides validate before any CPace work. PCRespond gets a valid A from a good context, so its
// failure can only come from c's key lengths.
TEST_P(SignKeyLengthTest, Refused) {
  PakeContext c = MakeContext();
  c.PhoneSignPub.resize(GetParam().phone);
  c.PCSignPub.resize(GetParam().pc);
  auto p = PhonePake::Start(Password(), c);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(kBadSignKey));
  auto good = PhonePake::Start(Password(), MakeContext());
  ASSERT_TRUE(good.ok());
  auto r = PCRespond(Password(), good->A(), c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kBadSignKey));
}

INSTANTIATE_TEST_SUITE_P(All, SignKeyLengthTest,
                         ::testing::Values(KeyLenCase{"PhoneEmpty", 0, 32}, KeyLenCase{"Phone31", 31, 32},
                                           KeyLenCase{"PC33", 32, 33}, KeyLenCase{"PCEmpty", 32, 0}),
                         [](const auto& tp) { return tp.param.name; });

TEST(PCRespond, BadMessageGivesOnlyAnError) {
  const PakeContext c = MakeContext();
  // The lengths 0, 47 and 49 lie on both sides of the 48 bytes A must have.
  for (std::size_t n : {0, 47, 49}) {
    auto r = PCRespond(Password(), Bytes(n, 0), c);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_TRUE(r.error().Is(cpace::kBadLength));
  }
  // 48 zero bytes have the right length, but the element after the salt is refused as kBadElement.
  Bytes identity(48, 0);
  auto r = PCRespond(Password(), identity, c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(cpace::kBadElement));
}

// No state is shared between exchanges: many at once all complete.
TEST(Pake, ConcurrentExchanges) {
  // Each thread writes only its own slot of ok, so no lock is needed. A slot is set only after all
  // 20 of that thread's exchanges succeed.
  constexpr int kThreads = 8;
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&ok, i] {
      for (int n = 0; n < 20; ++n) {
        const PakeContext c = MakeContext();
        auto p = PhonePake::Start(Password(), c);
        if (!p.ok()) return;
        auto r = PCRespond(Password(), p->A(), c);
        if (!r.ok()) return;
        auto s = p->Finish(r->B, r->confirm);
        if (!s.ok() || !r->pake.PCVerify(s->confirm)) return;
      }
      ok[i] = 1;
    });
  }
  // Joining every thread before counting makes their writes to ok visible here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kThreads);
}

}  // namespace
}  // namespace qmh::proto
