/*
 * Runs Links against a real Devices store on a manual clock, with one computer and one phone
 * registered in the same account. Helpers build offers, pending links and active links through the
 * full claim and signed approval. The tests walk the claim and approval checks in order with their
 * error codes. They also cover the lifetimes of offers, pending links and nonces, the replacement
 * of a pair's earlier link, deletion by either party, and which link Between picks.
 */
#include "links.h"

#include <gtest/gtest.h>

#include "cloud/keys.h"
#include "proto/kdf.h"
#include "proto/secrets.h"
#include "testutil.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::TestKeys;

// A QR secret with its claim key and the hash the computer registers.
struct Secret {
  core::Bytes qr = core::Bytes(32, 0);
  std::string claim64;
  std::string hash64;

  static Secret Make() {
    Secret s;
    core::RandomBytes(s.qr.data(), s.qr.size());
    // The claim key is derived from 32 random bytes, and only the hash of the claim key is given
    // to CreatePairing.
    auto ck = proto::ClaimKey(s.qr);
    auto h = proto::Sha256(proto::View(*ck));
    s.claim64 = proto::B64(proto::View(*ck));
    s.hash64 = proto::B64(*h);
    return s;
  }
};

class LinksTest : public ::testing::Test {
 protected:
  // devices_ is declared before links_, so it exists when links_ takes its reference. Both share
  // the one manual clock, so Advance moves offers, links and nonces together.
  LinksTest() : devices_(DevicesOptions{clock_.Fn()}), links_(devices_, clock_.Fn()) {
    pc_ = Add(pcKeys_, "pc", account_);
    phone_ = Add(phoneKeys_, "phone", account_);
  }

  Device Add(const TestKeys& k, const char* kind, const core::UUID& account) {
    // The kind string is also used as the name. Get returns the stored device, including its id
    // and account.
    auto id = devices_.Register(account, kind, kind, k.signPub64, k.dhPub64, k.dhSig64);
    EXPECT_TRUE(id.ok());
    return *devices_.Get(*id);
  }
  // The computer's approval body fields for `link`.
  std::pair<std::string, std::string> Approval(const LinkInfo& l, const TestKeys& signer, const core::Bytes& phoneKey) {
    // Each call fetches a fresh nonce and has signer sign it over phoneKey, so tests can pick a
    // wrong signer or a wrong phone key.
    auto nonce = links_.Challenge(pc_, l.id.String());
    EXPECT_TRUE(nonce.ok()) << CodeOf(nonce);
    auto body = cloud::ApproveRequestBody(signer.signPriv, l.id, l.pairing, phoneKey, *nonce);
    EXPECT_TRUE(body.ok());
    return {(*body)["nonce"].get<std::string>(), (*body)["sig"].get<std::string>()};
  }
  // This is an offer followed by a claim, so the returned link is pending and notify was set.
  LinkInfo Pending(const Secret& s) {
    auto p = links_.CreatePairing(pc_, s.hash64);
    EXPECT_TRUE(p.ok());
    auto c = links_.Claim(phone_, p->id.String(), s.claim64);
    EXPECT_TRUE(c.ok()) << CodeOf(c);
    return c->link;
  }
  LinkInfo Active(const Secret& s) {
    LinkInfo l = Pending(s);
    auto [nonce, sig] = Approval(l, pcKeys_, phoneKeys_.SignPub());
    auto done = links_.Approve(pc_, l.id.String(), nonce, sig);
    EXPECT_TRUE(done.ok()) << CodeOf(done);
    return *done;
  }

  ManualClock clock_;
  Devices devices_;
  Links links_;
  core::UUID account_ = core::UUID::New();
  TestKeys pcKeys_ = TestKeys::Make();
  TestKeys phoneKeys_ = TestKeys::Make();
  Device pc_, phone_;
};

TEST_F(LinksTest, CreatePairing) {
  const Secret s = Secret::Make();
  auto p = links_.CreatePairing(pc_, s.hash64);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->expires, clock_.Now() + kPairingLifetime);
  // A phone may not offer, and a hash that is one character short or a longer string decodes to
  // the wrong length.
  EXPECT_EQ(CodeOf(links_.CreatePairing(phone_, s.hash64)), "forbidden");
  EXPECT_EQ(CodeOf(links_.CreatePairing(pc_, s.hash64.substr(1))), "bad_request");
  EXPECT_EQ(CodeOf(links_.CreatePairing(pc_, s.claim64 + "AA")), "bad_request");
}

TEST_F(LinksTest, ClaimChecks) {
  const Secret s = Secret::Make();
  const Secret wrong = Secret::Make();
  const Device stranger = Add(TestKeys::Make(), "phone", core::UUID::New());
  const Device secondPhone = Add(TestKeys::Make(), "phone", account_);
  const std::string pid = links_.CreatePairing(pc_, s.hash64)->id.String();

  struct Step {
    const char* name;
    const Device* who;
    std::string pairing, key;
    const char* want;
  };
  // The steps run in order against one offer. Every failing step leaves it unclaimed until
  // "right"; after that, the same phone may claim again and a second phone may not.
  const Step steps[] = {
      {"computer claims", &pc_, pid, s.claim64, "forbidden"},
      {"unknown pairing", &phone_, core::UUID::New().String(), s.claim64, "not_found"},
      {"not a UUID", &phone_, "x", s.claim64, "not_found"},
      {"other account", &stranger, pid, s.claim64, "forbidden"},
      {"wrong claim key", &phone_, pid, wrong.claim64, "invalid_claim"},
      {"the hash itself", &phone_, pid, s.hash64, "invalid_claim"},
      {"claim key not Base64url", &phone_, pid, s.claim64 + "=", "bad_request"},
      {"right", &phone_, pid, s.claim64, "ok"},
      {"same phone again", &phone_, pid, s.claim64, "ok"},
      {"second phone", &secondPhone, pid, s.claim64, "pairing_taken"},
  };
  core::UUID first;
  for (const auto& st : steps) {
    auto c = links_.Claim(*st.who, st.pairing, st.key);
    EXPECT_EQ(CodeOf(c), st.want) << st.name;
    if (!c.ok()) continue;
    // Both successful claims find the link still pending, so notify is set each time.
    EXPECT_TRUE(c->notify) << st.name;
    EXPECT_EQ(c->link.pc, pc_.id);
    EXPECT_EQ(c->link.phone, phone_.id);
    EXPECT_FALSE(c->link.active);
    if (first.IsNil()) first = c->link.id;
    EXPECT_EQ(c->link.id, first) << "a repeated claim answers the same link";
  }
}

TEST_F(LinksTest, PairingExpires) {
  const Secret s = Secret::Make();
  const std::string pid = links_.CreatePairing(pc_, s.hash64)->id.String();
  // The second offer comes one second before the first expires. After Advance(1s), the first offer
  // is exactly at expiry, where now >= expires, while the second has almost five minutes left.
  clock_.Advance(kPairingLifetime - 1s);
  const Secret s2 = Secret::Make();
  const std::string pid2 = links_.CreatePairing(pc_, s2.hash64)->id.String();
  clock_.Advance(1s);
  EXPECT_EQ(CodeOf(links_.Claim(phone_, pid, s.claim64)), "pairing_expired");
  EXPECT_EQ(CodeOf(links_.Claim(phone_, pid2, s2.claim64)), "ok");
  // It is now 65 minutes after the first offer was made. Its expiry plus kExpiredPairingKept has
  // been reached and it never got a link, so the sweep removes it.
  clock_.Advance(kExpiredPairingKept);
  EXPECT_EQ(CodeOf(links_.Claim(phone_, pid, s.claim64)), "not_found") << "forgotten at last";
}

TEST_F(LinksTest, ExpiredPairingIsRefusedBeforeSweep) {
  const Secret s = Secret::Make();
  auto p = links_.CreatePairing(pc_, s.hash64);
  // A claimed offer stays while its link lives; a second phone sees it expired.
  ASSERT_EQ(CodeOf(links_.Claim(phone_, p->id.String(), s.claim64)), "ok");
  // The claimed link is pending and younger than kPendingLifetime, so the offer survives the
  // sweep. At exactly its expiry, the repeated claim hears pairing_expired.
  clock_.Advance(kPairingLifetime);
  EXPECT_EQ(CodeOf(links_.Claim(phone_, p->id.String(), s.claim64)), "pairing_expired");
}

TEST_F(LinksTest, ApproveChecks) {
  const Secret s = Secret::Make();
  const LinkInfo l = Pending(s);
  const TestKeys other = TestKeys::Make();
  const std::string lid = l.id.String();

  auto [n1, goodSig1] = Approval(l, pcKeys_, phoneKeys_.SignPub());
  (void)goodSig1;
  // Three nonces are outstanding at once: n2 is signed by a key that is not the computer's, and n3
  // is signed over a key that is not the phone's.
  auto [n2, thiefSig] = Approval(l, other, phoneKeys_.SignPub());
  auto [n3, wrongPhoneSig] = Approval(l, pcKeys_, other.SignPub());
  EXPECT_EQ(CodeOf(links_.Approve(pc_, lid, n2, thiefSig)), "invalid_signature");
  // The nonce is spent even though the signature check failed.
  EXPECT_EQ(CodeOf(links_.Approve(pc_, lid, n2, thiefSig)), "invalid_nonce") << "spent by the failed try";
  EXPECT_EQ(CodeOf(links_.Approve(pc_, lid, n3, wrongPhoneSig)), "invalid_signature");
  // The phone is refused by the party check before its nonce is looked at, so n1 stays unused.
  EXPECT_EQ(CodeOf(links_.Approve(phone_, lid, n1, goodSig1)), "forbidden");
  EXPECT_EQ(CodeOf(links_.Challenge(phone_, lid)), "forbidden");

  auto [n4, sig4] = Approval(l, pcKeys_, phoneKeys_.SignPub());
  // Advancing by exactly kNonceLifetime is enough for the nonce to count as expired.
  clock_.Advance(kNonceLifetime);
  EXPECT_EQ(CodeOf(links_.Approve(pc_, lid, n4, sig4)), "invalid_nonce") << "expired";

  // A correctly signed nonce that was never issued is still refused.
  const std::string made = proto::B64(core::Bytes(32, 9));
  auto body = cloud::ApproveRequestBody(pcKeys_.signPriv, l.id, l.pairing, phoneKeys_.SignPub(), made);
  EXPECT_EQ(CodeOf(links_.Approve(pc_, lid, made, (*body)["sig"].get<std::string>())), "invalid_nonce");

  auto [n5, sig5] = Approval(l, pcKeys_, phoneKeys_.SignPub());
  auto done = links_.Approve(pc_, lid, n5, sig5);
  ASSERT_TRUE(done.ok()) << CodeOf(done);
  EXPECT_TRUE(done->active);
  EXPECT_EQ(CodeOf(links_.Approve(pc_, lid, n5, sig5)), "link_not_pending");
  EXPECT_EQ(CodeOf(links_.Challenge(pc_, lid)), "link_not_pending");
  EXPECT_EQ(CodeOf(links_.Challenge(pc_, core::UUID::New().String())), "not_found");
}

TEST_F(LinksTest, NonceOfOneLinkDoesNotApproveAnother) {
  const LinkInfo a = Pending(Secret::Make());
  const Device phone2 = Add(TestKeys::Make(), "phone", account_);
  const Secret s = Secret::Make();
  auto p = links_.CreatePairing(pc_, s.hash64);
  // A second phone of the account claims another offer from the same computer, so links a and b
  // share the computer but not the phone.
  const LinkInfo b = links_.Claim(phone2, p->id.String(), s.claim64)->link;
  const std::string nonceA = *links_.Challenge(pc_, a.id.String());
  auto body = cloud::ApproveRequestBody(pcKeys_.signPriv, b.id, b.pairing, *proto::UnB64(phone2.signPub), nonceA);
  // Nonces are filed under the link/computer subject, so nonceA issued for a is not found under
  // b's subject.
  EXPECT_EQ(CodeOf(links_.Approve(pc_, b.id.String(), nonceA, (*body)["sig"].get<std::string>())), "invalid_nonce");
}

TEST_F(LinksTest, ApprovalReplacesEarlierLinkOfTheSamePair) {
  // Two full rounds run for the same computer and phone, and the second approval deletes the first
  // link.
  const LinkInfo old = Active(Secret::Make());
  const LinkInfo fresh = Active(Secret::Make());
  auto mine = links_.Of(phone_.id);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, fresh.id);
  EXPECT_EQ(CodeOf(links_.Delete(pc_, old.id.String())), "not_found");
}

TEST_F(LinksTest, PendingLinkLapses) {
  const LinkInfo l = Pending(Secret::Make());
  // One second short of kPendingLifetime the link is still listed. At the full lifetime, created +
  // lifetime <= now holds and the sweep removes it.
  clock_.Advance(kPendingLifetime - 1s);
  EXPECT_EQ(links_.Of(pc_.id).size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(links_.Of(pc_.id).empty());
  EXPECT_EQ(CodeOf(links_.Challenge(pc_, l.id.String())), "not_found");
}

TEST_F(LinksTest, ActiveLinkStays) {
  Active(Secret::Make());
  // Active links are exempt from the sweep, however much time passes.
  clock_.Advance(24h * 365);
  EXPECT_EQ(links_.Of(phone_.id).size(), 1u);
}

TEST_F(LinksTest, Delete) {
  const LinkInfo l = Active(Secret::Make());
  const Device stranger = Add(TestKeys::Make(), "phone", account_);
  // A device that is not a party hears not_found, exactly as for a missing link.
  EXPECT_EQ(CodeOf(links_.Delete(stranger, l.id.String())), "not_found");
  EXPECT_EQ(CodeOf(links_.Delete(phone_, "nie-uuid")), "not_found");
  auto gone = links_.Delete(phone_, l.id.String());
  ASSERT_TRUE(gone.ok());
  // For the phone, Peer yields the other party, which is the computer.
  EXPECT_EQ(gone->Peer(phone_.id), pc_.id);
  EXPECT_EQ(CodeOf(links_.Delete(pc_, l.id.String())), "not_found");
}

TEST_F(LinksTest, Between) {
  const Device other = Add(TestKeys::Make(), "phone", account_);
  const LinkInfo pending = Pending(Secret::Make());
  struct Case {
    const char* name;
    core::UUID from, to;
    std::optional<core::UUID> link;
    bool activeOnly;
    std::optional<core::UUID> want;
  };
  // Before approval only the pending link exists. activeOnly rejects it, and a device outside the
  // link, an unknown id or from == to each find nothing.
  const Case before[] = {
      {"pending, no link given", phone_.id, pc_.id, std::nullopt, false, pending.id},
      {"pending, link given", pc_.id, phone_.id, pending.id, false, pending.id},
      {"pending is no signal road", phone_.id, pc_.id, std::nullopt, true, std::nullopt},
      {"not a party", other.id, pc_.id, std::nullopt, false, std::nullopt},
      {"link of other parties", other.id, pc_.id, pending.id, false, std::nullopt},
      {"unknown link", phone_.id, pc_.id, core::UUID::New(), false, std::nullopt},
      {"to itself", pc_.id, pc_.id, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : before) EXPECT_EQ(links_.Between(c.from, c.to, c.link, c.activeOnly), c.want) << c.name;

  auto [nonce, sig] = Approval(pending, pcKeys_, phoneKeys_.SignPub());
  ASSERT_TRUE(links_.Approve(pc_, pending.id.String(), nonce, sig).ok());
  // After approval the same link is active and meets activeOnly, whether it is named or not.
  EXPECT_EQ(links_.Between(phone_.id, pc_.id, std::nullopt, true), pending.id);
  EXPECT_EQ(links_.Between(pc_.id, phone_.id, pending.id, true), pending.id);
  ASSERT_TRUE(links_.Delete(pc_, pending.id.String()).ok());
  // With the only link deleted, nothing joins the pair, pending or active.
  EXPECT_EQ(links_.Between(phone_.id, pc_.id, std::nullopt, false), std::nullopt);
}

}  // namespace
}  // namespace qmh::clouddev
