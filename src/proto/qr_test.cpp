#include "proto/qr.h"

#include <gtest/gtest.h>

#include "proto/testing.h"

namespace qmh::proto {
namespace {

using testing::PrintTo;
using core::Bytes;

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
  ASSERT_EQ(t.rfind("qmh1://pair?", 0), 0u);
  const auto d = t.find("?d="), k = t.find("&k="), p = t.find("&p="), pk = t.find("&pk="), s = t.find("&s=");
  ASSERT_NE(d, std::string::npos);
  ASSERT_NE(s, std::string::npos);
  EXPECT_LT(d, k);
  EXPECT_LT(k, p);
  EXPECT_LT(p, pk);
  EXPECT_LT(pk, s);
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

}  // namespace
}  // namespace qmh::proto
