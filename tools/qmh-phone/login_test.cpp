/*
 * Exercises Login against the PhoneCloudTest service in four ways: a fresh registration whose keys
 * are then put to use, a second login that keeps or replaces the earlier device, a rename of a
 * kept device, and failures that keep the service's error code. Each parameterised case copies the
 * first login's state, adds one pairing, alters the copy and logs in again, so reuse shows up in
 * the device ID, the signing key and whether that pairing survived. The fresh and renamed devices
 * are checked by getting a device token with their signing key, claiming a new offer with it and
 * awaiting the claim under the expected name.
 */
#include "login.h"

#include <gtest/gtest.h>

#include <cctype>

#include "cloud/records.h"
#include "pairing.h"
#include "testfixture.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

using LoginTest = testing::PhoneCloudTest;

TEST_F(LoginTest, RegistersANewPhoneWithUsableKeys) {
  // The trailing slash is added on purpose; the check below expects the stored server to be
  // exactly base().
  auto r = Login(e2e::Bg(), LoginRequest{base() + "/", email_, password_, ""}, nullptr);
  ASSERT_OK(r);
  EXPECT_FALSE(r->reused);
  const State& s = r->state;
  EXPECT_EQ(s.server, base()) << "kept without the trailing slash";
  EXPECT_EQ(s.email, email_);
  EXPECT_EQ(s.name, kDefaultName);
  EXPECT_FALSE(s.deviceID.IsNil());
  EXPECT_TRUE(s.pairings.empty());
  // The registered keys are the state's: the service hands it a device token, and a
  // claim announces the phone to the computer with them.
  auto qr = NewQR();
  ASSERT_OK(qr);
  // The token is requested with the state's own signing key and device ID, so it is granted only
  // if Login registered those very keys.
  auto token = phoneClient().DeviceToken(e2e::Bg(), s.signPriv.bytes(), s.deviceID);
  ASSERT_OK(token);
  ASSERT_OK(ClaimOffer(e2e::Bg(), phoneClient(), token->token, *qr));
  ASSERT_OK(AwaitClaim(*qr, s, kDefaultName));
}

struct AgainCase {
  std::string name;
  // Changes the earlier state before the second login.
  std::function<void(State&)> change;
  bool reused;
};

class LoginAgain : public LoginTest, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(LoginAgain, KeepsTheDeviceOnlyWhenItStillAnswers) {
  auto first = LoginPhone();
  ASSERT_OK(first);
  State prev = *first;
  // One pairing is added so the result shows whether the earlier state carried over: a kept device
  // keeps exactly this one, while a new device starts with none.
  prev.pairings.push_back(Pairing{core::UUID::New(), core::UUID::New(), "Biurko", core::Bytes(32, 1),
                                  core::Bytes(32, 2), core::Time::Now()});
  GetParam().change(prev);
  auto again = Login(e2e::Bg(), LoginRequest{base(), email_, password_, ""}, &prev);
  ASSERT_OK(again);
  EXPECT_EQ(again->reused, GetParam().reused);
  const State& s = again->state;
  // Device ID and signing key must equal the first login's exactly when the case expects reuse,
  // and differ otherwise.
  EXPECT_EQ(s.deviceID == first->deviceID, GetParam().reused);
  EXPECT_EQ(s.signPriv.bytes() == first->signPriv.bytes(), GetParam().reused);
  EXPECT_EQ(s.pairings.size(), GetParam().reused ? 1u : 0u);
  EXPECT_EQ(s.email, email_);
  EXPECT_EQ(s.server, base());
}

INSTANTIATE_TEST_SUITE_P(
    All, LoginAgain,
    ::testing::Values(AgainCase{"Same", [](State&) {}, true},
                      AgainCase{"EmailInOtherCase",
                                [](State& s) {
                                  // Only the letters' case changes here, yet reuse is still
                                  // expected, so the e-mail comparison with the earlier state must
                                  // ignore case.
                                  for (auto& ch : s.email) ch = static_cast<char>(std::toupper(ch));
                                },
                                true},
                      AgainCase{"OtherEmail", [](State& s) { s.email = "ktos.inny@example.com"; }, false},
                      AgainCase{"OtherServer", [](State& s) { s.server = "http://127.0.0.1:1"; }, false},
                      AgainCase{"DeviceUnknownToTheService", [](State& s) { s.deviceID = core::UUID::New(); }, false},
                      AgainCase{"KeysNotTheRegistered", [](State& s) { s.signPriv = NewDeviceKeys().signPriv; },
                                false}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(LoginTest, AgainWithANameRenamesTheKeptDevice) {
  auto first = LoginPhone();
  ASSERT_OK(first);
  // The first state is passed unchanged; only the requested name differs, so the device is kept
  // and renamed.
  auto again = Login(e2e::Bg(), LoginRequest{base(), email_, password_, "Telefon Anny"}, &*first);
  ASSERT_OK(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->state.name, "Telefon Anny");
  auto qr = NewQR();
  ASSERT_OK(qr);
  // The first login's keys are used for the token because a kept device keeps them, and the claim
  // must then announce the new name.
  auto token = phoneClient().DeviceToken(e2e::Bg(), first->signPriv.bytes(), first->deviceID);
  ASSERT_OK(token);
  ASSERT_OK(ClaimOffer(e2e::Bg(), phoneClient(), token->token, *qr));
  ASSERT_OK(AwaitClaim(*qr, again->state, "Telefon Anny"));
}

TEST_F(LoginTest, FailuresKeepTheServicesCode) {
  struct Case {
    const char* name;
    LoginRequest req;
    std::string code;  // empty: no refusal of the service
  } cases[] = {
      {"wrong password", {base(), email_, "zle-haslo-123", ""}, "invalid_credentials"},
      {"unknown account", {base(), "nikt@example.com", password_, ""}, "invalid_credentials"},
      {"name too long", {base(), email_, password_, std::string(41, 'x')}, "invalid_name"},
      {"nobody listening", {"http://127.0.0.1:1", email_, password_, ""}, ""},
  };
  for (const auto& c : cases) {
    auto r = Login(e2e::Bg(), c.req, nullptr);
    ASSERT_FALSE(r.ok()) << c.name;
    const cloud::APIError* e = cloud::AsAPIError(r.error());
    // A missing APIError is compared as an empty code, which makes the unreachable case and the
    // refusal cases share one check.
    EXPECT_EQ(e != nullptr ? e->code : "", c.code) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace qmh::phone
