/*
 * Table-driven checks of reply decoding, the Retry-After parser and the construction of API
 * errors. The tables pair bodies with whether they must decode and, on success, the value
 * expected. They cover letter case in member names, unknown members, wrong types, cut-off or
 * non-JSON bodies, and replies that parse but carry nothing usable.
 */
#include "cloud/replies.h"

#include <gtest/gtest.h>

namespace qmh::cloud {
namespace {

TEST(Replies, TokenAndChallenge) {
  struct Case {
    const char* body;
    bool ok;
    const char* want;
  };
  // The "" and {} rows parse and read cleanly; they fail only in DecodeTokenReply's emptiness
  // check. The other failing rows already fail in parsing or in type reading.
  const Case tokens[] = {
      {R"({"token":"abc"})", true, "abc"},
      {R"({"TOKEN":"abc","other":[1,2,{"x":null}]})", true, "abc"},  // letter case, unknown keys
      {R"({"Token":"abc"})", true, "abc"},
      {R"({"token":""})", false, ""},
      {R"({})", false, ""},
      {R"({"token":5})", false, ""},
      {R"(["token","abc"])", false, ""},
      {R"(null)", false, ""},
      {R"({"token":"ab)", false, ""},  // cut off
      {"", false, ""},
      {"<html>", false, ""},
  };
  for (const auto& c : tokens) {
    auto r = DecodeTokenReply(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (r.ok()) {
      EXPECT_EQ(r->token, c.want) << c.body;
    }
  }
  // A null or boolean nonce fails just as an empty one does, while Base64 padding such as "hw=="
  // passes through untouched.
  const Case nonces[] = {
      {R"({"nonce":"AAAA"})", true, "AAAA"},
      {R"({"Nonce":"hw=="})", true, "hw=="},  // kept as received; decoded later
      {R"({"nonce":""})", false, ""},
      {R"({"nonce":null})", false, ""},
      {R"({"nonce":true})", false, ""},
  };
  for (const auto& c : nonces) {
    auto r = DecodeChallengeReply(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (r.ok()) {
      EXPECT_EQ(r->nonce, c.want) << c.body;
    }
  }
}

TEST(Replies, DeviceTokenRegistrationPairing) {
  auto dt = DecodeDeviceTokenReply(R"({"token":"t1","expires_at":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(dt.ok()) << dt.error().text();
  EXPECT_EQ(dt->token, "t1");
  EXPECT_EQ(dt->expiresAt.unix(), 1767323045);
  EXPECT_FALSE(DecodeDeviceTokenReply(R"({"token":"t1","expires_at":"tomorrow"})").ok());
  EXPECT_FALSE(DecodeDeviceTokenReply(R"({"expires_at":"2026-01-02T03:04:05Z"})").ok());

  // An upper-case member name and upper-case UUID digits are accepted; String() writes the UUID in
  // lower case.
  auto reg = DecodeRegistrationReply(R"({"DEVICE_ID":"99D23E64-DBE3-4E07-9D8B-EB14031463D3"})");
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EXPECT_EQ(reg->deviceID.String(), "99d23e64-dbe3-4e07-9d8b-eb14031463d3");
  EXPECT_FALSE(DecodeRegistrationReply(R"({"device_id":"not-a-uuid"})").ok());
  // The all-zero UUID parses as a UUID but is refused as nil.
  EXPECT_FALSE(DecodeRegistrationReply(R"({"device_id":"00000000-0000-0000-0000-000000000000"})").ok());
  EXPECT_FALSE(DecodeRegistrationReply(R"({})").ok());

  auto p = DecodePairingReply(R"({"pairing_id":"5e5f61d7-eaac-4874-9630-6012c6824329","expires_at":"2026-01-02T03:04:05+02:00"})");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->pairingID.String(), "5e5f61d7-eaac-4874-9630-6012c6824329");
  EXPECT_EQ(p->expiresAt.unix(), 1767315845);
  EXPECT_FALSE(DecodePairingReply(R"({"expires_at":"2026-01-02T03:04:05Z"})").ok());
}

TEST(Replies, LinksWithPeers) {
  auto r = DecodeLinksReply(R"({"links":[
    {"link_id":"d0ba84e3-d1ed-4921-88d2-7808e9f1b9df","state":"active","created_at":"2026-01-02T03:04:05Z",
     "peer":{"id":"5e5f61d7-eaac-4874-9630-6012c6824329","kind":"phone","name":"Pixel 8","sign_pub":"S",
             "dh_pub":"D","dh_sig":"G","online":true,"extra":1}},
    {"LINK_ID":"99d23e64-dbe3-4e07-9d8b-eb14031463d3","State":"pending"}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->links.size(), 2u);
  const Link& a = r->links[0];
  EXPECT_EQ(a.linkID.String(), "d0ba84e3-d1ed-4921-88d2-7808e9f1b9df");
  EXPECT_EQ(a.state, "active");
  EXPECT_EQ(a.createdAt.unix(), 1767323045);
  EXPECT_EQ(a.peer.id.String(), "5e5f61d7-eaac-4874-9630-6012c6824329");
  EXPECT_EQ(a.peer.kind, "phone");
  EXPECT_EQ(a.peer.name, "Pixel 8");
  EXPECT_EQ(a.peer.signPub, "S");
  EXPECT_EQ(a.peer.dhPub, "D");
  EXPECT_EQ(a.peer.dhSig, "G");
  EXPECT_TRUE(a.peer.online);
  EXPECT_EQ(r->links[1].state, "pending");
  EXPECT_FALSE(r->links[1].peer.online);

  // Each body fails at a different level: "links" is not a list, an element is not an object,
  // link_id is not a UUID, online is not a boolean, peer is not an object.
  const char* bad[] = {
      R"({"links":{}})",
      R"({"links":[1]})",
      R"({"links":[{"link_id":"x"}]})",
      R"({"links":[{"peer":{"online":"yes"}}]})",
      R"({"links":[{"peer":[]}]})",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeLinksReply(b).ok()) << b;
  // A null list decodes as empty, unlike {}, which fails as the wrong type.
  auto empty = DecodeLinksReply(R"({"links":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->links.empty());
}

TEST(Replies, AccountAndTurn) {
  auto a = DecodeAccount(R"({"id":"5e5f61d7-eaac-4874-9630-6012c6824329","email":"a@b.pl","first_name":"Anna",
                             "last_name":"Nowak","lang":"pl"})");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->email, "a@b.pl");
  EXPECT_EQ(a->firstName, "Anna");
  EXPECT_EQ(a->lastName, "Nowak");
  EXPECT_EQ(a->lang, "pl");

  auto t = DecodeTurnCreds(R"({"urls":["turn:127.0.0.1:3478?transport=udp","turns:t.example:443"],
                               "username":"u","credential":"c","ttl":86400})");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->urls.size(), 2u);
  EXPECT_EQ(t->username, "u");
  EXPECT_EQ(t->credential, "c");
  EXPECT_EQ(t->ttl, 86400);
  // urls must be a list of texts and ttl a number; a single text, a number in the list and a
  // quoted number all fail.
  EXPECT_FALSE(DecodeTurnCreds(R"({"urls":"turn:x"})").ok());
  EXPECT_FALSE(DecodeTurnCreds(R"({"urls":[1]})").ok());
  EXPECT_FALSE(DecodeTurnCreds(R"({"ttl":"1"})").ok());
}

TEST(RetryAfter, WholeSecondsFromTheStart) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // "30 seconds" gives 30 because only the leading digits count. The date, "-5" and the empty
  // value give 0 because no digit comes first. The last row passes the int32 bound while being
  // read and also gives 0.
  const Case cases[] = {
      {"120", 120},
      {"  120", 120},
      {"\t7", 7},
      {"30 seconds", 30},
      {"0", 0},
      {"", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"-5", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value).count(), c.want) << c.value;
}

TEST(APIErrors, CodeAndMessageOnlyFromAnErrorBody) {
  struct Case {
    int status;
    const char* body;
    const char* retryAfter;
    const char* code;
    const char* message;
    int64_t retry;
    const char* text;
  };
  // Rows 3 to 6 carry bodies that do not decode as an error body (HTML, no "error" member, a
  // numeric "error", nothing at all). They leave code and message empty, so the text is just the
  // status followed by " : ".
  const Case cases[] = {
      {400, R"({"error":"invalid_code","message":"Zły kod"})", "", "invalid_code", "Zły kod", 0,
       "400 invalid_code: Zły kod"},
      {429, R"({"ERROR":"rate_limited","Message":"later"})", "120", "rate_limited", "later", 120,
       "429 rate_limited: later"},
      {500, "<html>oops</html>", "", "", "", 0, "500 : "},
      {502, R"({"detail":"x"})", "", "", "", 0, "502 : "},
      {503, R"({"error":7})", "Wed, 21 Oct 2015 07:28:00 GMT", "", "", 0, "503 : "},
      {404, "", "", "", "", 0, "404 : "},
  };
  for (const auto& c : cases) {
    core::Error err = MakeAPIError(c.status, c.body, c.retryAfter);
    const APIError* e = AsAPIError(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code) << c.body;
    EXPECT_EQ(e->message, c.message) << c.body;
    EXPECT_EQ(e->retryAfter.count(), c.retry) << c.body;
    EXPECT_EQ(err.text(), c.text);
    // Holds even for rows without a code, since an empty code equals the empty text passed in.
    EXPECT_EQ(IsCode(err, c.code), true);
  }
  EXPECT_FALSE(IsCode(MakeAPIError(404, R"({"error":"not_found"})", ""), "gone"));
  // The detail stays reachable through Wrap, so a wrapped API error is still recognised by its
  // code.
  EXPECT_TRUE(IsCode(core::Error::Wrap("usuwanie", MakeAPIError(404, R"({"error":"not_found"})", "")), "not_found"));
  // An error whose text merely equals a code carries no APIError detail, so it does not match.
  EXPECT_FALSE(IsCode(core::Error::New("not_found"), "not_found"));
  // A default Error has no detail at all, so even an empty code does not match.
  EXPECT_FALSE(IsCode(core::Error(), ""));
}

}  // namespace
}  // namespace qmh::cloud
