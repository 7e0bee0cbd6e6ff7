#include "proto/qr.h"

#include <gtest/gtest.h>

#include "proto/testing.h"

namespace qmh::proto {
namespace {

using testing::PrintTo;
using core::Bytes;

// Fixed UUIDs and a constant-byte secret and key keep the encoded text the same on every run.
// Tests can therefore compare it literally and rebuild the expected QR from the origin alone.
QR MakeQR(std::string origin) {
  QR q;
  q.Origin = std::move(origin);
  q.PairingID = core::UUID::Parse("5e5f61d7-eaac-4874-9630-6012c6824329").value();
  q.DeviceID = core::UUID::Parse("99d23e64-dbe3-4e07-9d8b-eb14031463d3").value();
  q.Secret = Bytes(32, 0xfb);
  q.PCSignPub = Bytes(32, 0xff);
  return q;
}

TEST(QR, KeysInOrderDKPPKS) {
  const std::string t = MakeQR("https://a.example").String();
  // rfind starting at position 0 can only match at the very start, so this is a prefix check.
  ASSERT_EQ(t.rfind("qmh1://pair?", 0), 0u);
  // Each search includes the separator and the "=", so "&p=" cannot match inside "&pk=".
  const auto d = t.find("?d="), k = t.find("&k="), p = t.find("&p="), pk = t.find("&pk="), s = t.find("&s=");
  ASSERT_NE(d, std::string::npos);
  ASSERT_NE(s, std::string::npos);
  EXPECT_LT(d, k);
  EXPECT_LT(k, p);
  EXPECT_LT(p, pk);
  EXPECT_LT(pk, s);
  // The origin goes through FormEscape, so "://" appears as "%3A%2F%2F" in the s value.
  EXPECT_EQ(t,
            "qmh1://pair?d=99d23e64-dbe3-4e07-9d8b-eb14031463d3"
            "&k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"
            "&p=5e5f61d7-eaac-4874-9630-6012c6824329"
            "&pk=__________________________________________8"
            "&s=https%3A%2F%2Fa.example");
}

struct EscapeCase {
  std::string name;
  std::string in, out;
};

class FormEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(FormEscapeTest, Encodes) { EXPECT_EQ(FormEscape(GetParam().in), GetParam().out); }

// The Nul row builds its input with an explicit length of 1, because a plain literal would stop at
// the NUL and give an empty string. The last argument turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(All, FormEscapeTest,
                         ::testing::Values(EscapeCase{"Unreserved", "aZ09-_.~", "aZ09-_.~"},
                                           EscapeCase{"Space", "a b", "a+b"}, EscapeCase{"Plus", "a+b", "a%2Bb"},
                                           EscapeCase{"SchemeSep", "://", "%3A%2F%2F"},
                                           EscapeCase{"UpperHex", "\x1f\xfe", "%1F%FE"},
                                           EscapeCase{"Utf8", "\xc4\x85", "%C4%85"},
                                           EscapeCase{"QueryChars", "&=?#%", "%26%3D%3F%23%25"},
                                           EscapeCase{"Nul", std::string("\0", 1), "%00"}),
                         [](const auto& tp) { return tp.param.name; });

struct OriginCase {
  std::string name;
  std::string url, origin;
};

class ServiceOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ServiceOriginTest, Reduces) { EXPECT_EQ(ServiceOrigin(GetParam().url), GetParam().origin); }

INSTANTIATE_TEST_SUITE_P(
    All, ServiceOriginTest,
    ::testing::Values(OriginCase{"PathDropped", "https://cloud.example/v1/api", "https://cloud.example"},
                      OriginCase{"PortKept", "http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080"},
                      OriginCase{"Bare", "https://cloud.example", "https://cloud.example"},
                      OriginCase{"QueryAndFragment", "https://h.example?x=1#f", "https://h.example"},
                      OriginCase{"UserInfoDropped", "https://user:pw@h.example:8443/x", "https://h.example:8443"},
                      OriginCase{"SchemeLowered", "HTTPS://Cloud.Example/", "https://Cloud.Example"},
                      OriginCase{"IPv6", "http://[::1]:9000/v1", "http://[::1]:9000"},
                      OriginCase{"EmptyPortDropped", "http://h.example:/", "http://h.example"},
                      OriginCase{"NoScheme", "cloud.example/v1", "cloud.example/v1"},
                      OriginCase{"NoHost", "https:///v1", "https:///v1"},
                      OriginCase{"BadPort", "http://h.example:80a/", "http://h.example:80a/"},
                      OriginCase{"BadScheme", "1http://h.example/", "1http://h.example/"},
                      OriginCase{"SpaceInHost", "http://h example/", "http://h example/"},
                      OriginCase{"OpenBracket", "http://[::1/", "http://[::1/"},
                      OriginCase{"Empty", "", ""}),
    [](const auto& tp) { return tp.param.name; });


// The pieces of MakeQR's text, to build variants from.
constexpr const char* kD = "d=99d23e64-dbe3-4e07-9d8b-eb14031463d3";
constexpr const char* kK = "k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";
constexpr const char* kP = "p=5e5f61d7-eaac-4874-9630-6012c6824329";
constexpr const char* kPK = "pk=__________________________________________8";
constexpr const char* kS = "s=https%3A%2F%2Fa.example";

std::string Query(std::initializer_list<std::string_view> pairs) {
  std::string out = "qmh1://pair?";
  for (auto p : pairs) out += (out.back() == '?' ? "" : "&") + std::string(p);
  return out;
}

struct ParseCase {
  std::string name;
  std::string text;
  std::string origin;  // expected on success
};

class ParseQRAccepts : public ::testing::TestWithParam<ParseCase> {};

// Accepted texts differ only in their origin, so the expected QR is MakeQR of that origin, and
// each field is compared on its own.
TEST_P(ParseQRAccepts, GivesTheOffer) {
  auto q = ParseQR(GetParam().text);
  ASSERT_TRUE(q.ok()) << q.error().text();
  const QR want = MakeQR(GetParam().origin);
  EXPECT_EQ(q->DeviceID, want.DeviceID);
  EXPECT_EQ(q->PairingID, want.PairingID);
  EXPECT_EQ(q->Secret, want.Secret);
  EXPECT_EQ(q->PCSignPub, want.PCSignPub);
  EXPECT_EQ(q->Origin, want.Origin);
}

// RoundTripOddOrigin carries a space, "+", "&", "=" and "%" through String and back.
// EscapedKeyName shows that key names are unescaped before matching, and UnknownKeysIgnored
// includes "v", a pair with no "=".
INSTANTIATE_TEST_SUITE_P(
    All, ParseQRAccepts,
    ::testing::Values(
        ParseCase{"RoundTrip", MakeQR("https://a.example").String(), "https://a.example"},
        ParseCase{"RoundTripOddOrigin", MakeQR("http://[::1]:9000 x+y&z=%").String(), "http://[::1]:9000 x+y&z=%"},
        ParseCase{"AnyOrder", Query({kS, kPK, kP, kK, kD}), "https://a.example"},
        ParseCase{"PlusIsSpace", Query({kD, kK, kP, kPK, "s=a+b"}), "a b"},
        ParseCase{"LowerHexEscape", Query({kD, kK, kP, kPK, "s=https%3a%2f%2fa.example"}), "https://a.example"},
        ParseCase{"EscapedKeyName", Query({"%64=99d23e64-dbe3-4e07-9d8b-eb14031463d3", kK, kP, kPK, kS}),
                  "https://a.example"},
        ParseCase{"UnknownKeysIgnored", Query({kD, "x=1", kK, kP, "x=2", kPK, kS, "v"}), "https://a.example"},
        ParseCase{"EmptyPairsSkipped", Query({kD, "", kK, kP, kPK, kS, ""}), "https://a.example"},
        ParseCase{"UpperCaseUUID", Query({"d=99D23E64-DBE3-4E07-9D8B-EB14031463D3", kK, kP, kPK, kS}),
                  "https://a.example"}),
    [](const auto& tp) { return tp.param.name; });

struct RejectCase {
  std::string name;
  std::string text;
  std::string why;  // a part of the error text
};

// The texts the independent implementation wrote read back as their parts.
TEST(ParseQR, ReadsKnownAnswerTexts) {
  // LoadVectors throws when the file is missing or is not JSON, which fails the test. Byte fields
  // are compared as lower-case hex from ToHex, and IDs through UUID::String.
  const core::Json doc = testing::LoadVectors("qr_text");
  for (const auto& c : doc.at("cases")) {
    auto q = ParseQR(c.at("text").get<std::string>());
    ASSERT_TRUE(q.ok()) << q.error().text();
    EXPECT_EQ(q->Origin, c.at("origin").get<std::string>());
    EXPECT_EQ(q->PairingID.String(), c.at("pairing_id").get<std::string>());
    EXPECT_EQ(q->DeviceID.String(), c.at("device_id").get<std::string>());
    EXPECT_EQ(testing::ToHex(q->Secret), c.at("secret").get<std::string>());
    EXPECT_EQ(testing::ToHex(q->PCSignPub), c.at("pc_sign_pub").get<std::string>());
  }
}

class ParseQRRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ParseQRRejects, Fails) {
  auto q = ParseQR(GetParam().text);
  ASSERT_FALSE(q.ok());
  // Every rejection must contain the row's phrase. The line after this one also requires that the
  // text never contains "-_v7", the opening characters of the secret's value in kK.
  EXPECT_NE(q.error().text().find(GetParam().why), std::string::npos) << q.error().text();
  // The secret must not leak into messages that may be shown or logged.
  EXPECT_EQ(q.error().text().find("-_v7"), std::string::npos) << q.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    All, ParseQRRejects,
    ::testing::Values(
        RejectCase{"Empty", "", "qmh1://pair?"},
        RejectCase{"OtherScheme", "https://pair?" + MakeQR("x").String().substr(12), "qmh1://pair?"},
        RejectCase{"OtherVersion", "qmh2://pair?" + MakeQR("x").String().substr(12), "qmh1://pair?"},
        RejectCase{"OtherHost", "qmh1://link?" + MakeQR("x").String().substr(12), "qmh1://pair?"},
        RejectCase{"NoQuery", "qmh1://pair", "qmh1://pair?"},
        RejectCase{"MissingD", Query({kK, kP, kPK, kS}), "\"d\""},
        RejectCase{"MissingK", Query({kD, kP, kPK, kS}), "\"k\""},
        RejectCase{"MissingP", Query({kD, kK, kPK, kS}), "\"p\""},
        RejectCase{"MissingPK", Query({kD, kK, kP, kS}), "\"pk\""},
        RejectCase{"MissingS", Query({kD, kK, kP, kPK}), "\"s\""},
        RejectCase{"EmptyS", Query({kD, kK, kP, kPK, "s="}), "\"s\""},
        RejectCase{"DuplicateK", Query({kD, kK, kK, kP, kPK, kS}), "\"k\""},
        RejectCase{"DuplicateSEscaped", Query({kD, kK, kP, kPK, kS, "%73=x"}), "\"s\""},
        RejectCase{"BadUUID", Query({"d=99d23e64-dbe3-4e07-9d8b-eb14031463dz", kK, kP, kPK, kS}), "\"d\""},
        RejectCase{"BareHexUUID", Query({kD, kK, "p=5e5f61d7eaac487496306012c6824329", kPK, kS}), "\"p\""},
        RejectCase{"BracedUUID", Query({kD, kK, "p=%7B5e5f61d7-eaac-4874-9630-6012c6824329%7D", kPK, kS}), "\"p\""},
        RejectCase{"SecretPadded", Query({kD, "k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s%3D", kP, kPK, kS}),
                   "\"k\""},
        RejectCase{"SecretStdAlphabet", Query({kD, "k=%2B%2Fv7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s", kP, kPK, kS}),
                   "\"k\""},
        RejectCase{"SecretLeftoverBits", Query({kD, "k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_t", kP, kPK, kS}),
                   "\"k\""},
        RejectCase{"SecretShort", Query({kD, "k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_", kP, kPK, kS}), "\"k\""},
        RejectCase{"KeyLong", Query({kD, kK, kP, "pk=___________________________________________8", kS}), "\"pk\""},
        RejectCase{"TruncatedEscape", Query({kD, kK, kP, kPK, "s=a%2"}), "procent"},
        RejectCase{"BadEscape", Query({kD, kK, kP, kPK, "s=a%zz"}), "procent"}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace qmh::proto
