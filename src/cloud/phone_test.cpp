/*
 * Tests PhoneClient against a local TestServer, whose handler returns canned JSON and which
 * records every request it receives. The tests check the method, path, bearer token and body of
 * each request, and decode the bodies with VerifyWireKeys as the service would. They also check
 * which replies yield an identifier, that a refusal reaches the caller as an APIError, and that
 * bad input sends nothing.
 */
#include "cloud/phone.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "cloud/keys.h"
#include "cloud/testserver.h"
#include "proto/proto.h"

namespace qmh::cloud {
namespace {

using testing::Request;
using testing::Response;
using testing::TestServer;

core::Context Bg() { return core::Context::Background(); }

Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

const core::UUID kPairing = *core::UUID::Parse("5e5f61d7-eaac-4874-9630-6012c6824329");
const char* const kDeviceText = "99d23e64-dbe3-4e07-9d8b-eb14031463d3";
const char* const kLinkText = "d0ba84e3-d1ed-4921-88d2-7808e9f1b9df";

struct PhoneKeys {
  core::Bytes priv = core::Bytes(crypto_sign_SECRETKEYBYTES);
  core::Bytes pub = core::Bytes(crypto_sign_PUBLICKEYBYTES);
  // Any 32 bytes will do, since only the signature over the key is checked, never that it is a
  // curve point.
  core::Bytes dhPub = core::Bytes(32, 0x42);
  PhoneKeys() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), priv.data());
  }
};

// What the phone sends: method, path, bearer token and a body the service can check
// like a computer's.
TEST(PhoneClient, RequestsAsTheServiceExpectsThem) {
  PhoneKeys phone;
  const core::Bytes claimKey(32, 0x5a);
  // Only the registration path returns device_id; every other request gets link_id.
  TestServer srv([](const Request& r) {
    if (r.target == "/v1/devices/phone") return Json(201, std::string(R"({"device_id":")") + kDeviceText + "\"}");
    return Json(201, std::string(R"({"link_id":")") + kLinkText + "\"}");
  });
  const PhoneClient c = PhoneClient::New(srv.Base());

  struct Case {
    const char* name;
    std::function<core::Error()> call;
    std::string target;
    const char* token;
  };
  // Turns a Result into a bare Error so that both calls fit one table.
  auto err = [](const auto& r) { return r.ok() ? core::Error() : r.error(); };
  const Case cases[] = {
      {"Register", [&] { return err(c.Register(Bg(), "sess", "Pixel", phone.priv, phone.dhPub)); },
       "/v1/devices/phone", "sess"},
      {"Claim", [&] { return err(c.Claim(Bg(), "dev", kPairing, claimKey)); },
       "/v1/pairings/" + kPairing.String() + "/claim", "dev"},
  };
  // Each call sends exactly one request, so index i matches the server's log.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& cs = cases[i];
    SCOPED_TRACE(cs.name);
    core::Error e = cs.call();
    ASSERT_TRUE(e.ok()) << e.text();
    const Request r = srv.Requests().at(i);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, cs.target);
    ASSERT_NE(r.Header("Authorization"), nullptr);
    EXPECT_EQ(*r.Header("Authorization"), std::string("Bearer ") + cs.token);
  }

  const auto reqs = srv.Requests();
  auto reg = core::ParseJson(reqs[0].body);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ((*reg)["name"], "Pixel");
  // The body is checked with the same verification the service-side code uses.
  auto keys = VerifyWireKeys((*reg)["sign_pub"].get<std::string>(), (*reg)["dh_pub"].get<std::string>(),
                             (*reg)["dh_sig"].get<std::string>());
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  EXPECT_EQ(keys->signPub, phone.pub);
  EXPECT_EQ(keys->dhPub, phone.dhPub);

  auto claim = core::ParseJson(reqs[1].body);
  ASSERT_TRUE(claim.ok());
  // The body must be exactly one member.
  EXPECT_EQ(*claim, core::Json({{"claim_key", proto::B64(claimKey)}}));
}

TEST(PhoneClient, RepliesThatNameNothingFail) {
  const core::Bytes claimKey(32, 1);
  struct Case {
    const char* body;
    bool ok;
  };
  // The accepted cases show that member names match regardless of case and that unknown members
  // are ignored. Nil, missing, malformed or non-string ids, a top-level array and an empty body
  // all fail.
  const Case cases[] = {
      {R"({"link_id":"d0ba84e3-d1ed-4921-88d2-7808e9f1b9df"})", true},
      {R"({"LINK_ID":"d0ba84e3-d1ed-4921-88d2-7808e9f1b9df","extra":[1]})", true},
      {R"({"link_id":"00000000-0000-0000-0000-000000000000"})", false},
      {R"({})", false},
      {R"({"link_id":"not-a-uuid"})", false},
      {R"({"link_id":7})", false},
      {R"(["d0ba84e3-d1ed-4921-88d2-7808e9f1b9df"])", false},
      {"", false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.body);
    // A fresh server per case, so every case sees only its own body.
    TestServer srv([&](const Request&) { return Json(200, cs.body); });
    auto link = PhoneClient::New(srv.Base()).Claim(Bg(), "dev", kPairing, claimKey);
    ASSERT_EQ(link.ok(), cs.ok) << (link.ok() ? "" : link.error().text());
    if (cs.ok) {
      EXPECT_EQ(link->String(), kLinkText);
    } else {
      EXPECT_EQ(AsAPIError(link.error()), nullptr);  // a bad reply, not a refusal
    }
  }
}

// The service's refusal reaches the caller as the same error record the computer gets.
TEST(PhoneClient, RefusalsKeepTheServiceCode) {
  TestServer srv([](const Request&) {
    Response r = Json(429, R"({"error":"rate_limited","message":"later"})");
    // A Retry-After of "30" must reach the caller as 30 seconds.
    r.headers.emplace_back("Retry-After", "30");
    return r;
  });
  auto link = PhoneClient::New(srv.Base()).Claim(Bg(), "dev", kPairing, core::Bytes(32, 1));
  ASSERT_FALSE(link.ok());
  const APIError* e = AsAPIError(link.error());
  ASSERT_NE(e, nullptr) << link.error().text();
  EXPECT_EQ(e->status, 429);
  EXPECT_EQ(e->code, "rate_limited");
  EXPECT_EQ(e->retryAfter, std::chrono::seconds(30));
}

// Bad input never reaches the service: a claim key of the wrong size, keys that cannot
// be signed for.
TEST(PhoneClient, BadInputIsRefusedBeforeSending) {
  PhoneKeys phone;
  core::Bytes mismatched = phone.priv;
  // Byte 40 lies in the public half.
  mismatched[40] ^= 1;  // the public half no longer belongs to the seed
  TestServer srv([](const Request&) { return Json(200, "{}"); });
  const PhoneClient c = PhoneClient::New(srv.Base());
  struct Case {
    const char* name;
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"claim key 31 bytes", [&] { return !c.Claim(Bg(), "dev", kPairing, core::Bytes(31, 1)).ok(); }},
      {"claim key 33 bytes", [&] { return !c.Claim(Bg(), "dev", kPairing, core::Bytes(33, 1)).ok(); }},
      {"dh key 31 bytes", [&] { return !c.Register(Bg(), "s", "P", phone.priv, core::Bytes(31, 1)).ok(); }},
      {"signing key mismatched", [&] { return !c.Register(Bg(), "s", "P", mismatched, phone.dhPub).ok(); }},
  };
  for (const Case& cs : cases) EXPECT_TRUE(cs.fails()) << cs.name;
  // The server log stays empty, which proves every failure happened before sending.
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace qmh::cloud
