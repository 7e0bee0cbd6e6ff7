#include "ui/serve_checks.h"

#include <gtest/gtest.h>

#include <set>

namespace qmh::ui {
namespace {

TEST(ParseListen, LoopbackOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"", true, "127.0.0.1", 0},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"127.1.2.3:65535", true, "127.1.2.3", 65535},
      {"localhost:9000", true, "127.0.0.1", 9000},
      {"LocalHost", true, "127.0.0.1", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"[::1]", true, "::1", 0},
      {"::1", true, "::1", 0},
      {":7000", true, "127.0.0.1", 7000},
      {"0.0.0.0:0", false, "", 0},
      {"192.0.2.1:80", false, "", 0},
      {"::", false, "", 0},
      {"[::]:80", false, "", 0},
      {"10.0.0.1", false, "", 0},
      {"example.com:80", false, "", 0},
      {"127.1:80", false, "", 0},  // inet_aton shorthand is not an address here
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const Case& c : cases) {
    auto r = ParseListen(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->host, c.host) << c.text;
      EXPECT_EQ(r->port, c.port) << c.text;
    }
    if (!r.ok()) {
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
  }
}

TEST(IsLoopbackPeer, Table) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false}, {"10.0.0.1", false},
      {"192.0.2.1", false},       {"0.0.0.0", false},         {"::", false},
      {"fe80::1", false},         {"128.0.0.1", false},       {"", false},
      {"localhost", false},  // peers are numeric
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackPeer(c.addr), c.loopback) << c.addr;
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"127.9.9.9:1", true},
      {"localhost:1234", true},
      {"LOCALHOST", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"", false},
      {"evil.example:8080", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:80", false},
      {"192.168.1.1:80", false},
      {"[::]:80", false},
      {"::1", false},  // an IPv6 host is bracketed
      {"127.0.0.1:80:80", false},
      {"127.0.0.1:http", false},
      {"127.0.0.1:123456", false},
      {"[::1]evil", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.ok) << c.host;
}

TEST(CookieValue, Table) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"qmh_t=abc", "abc"},
      {"a=1; qmh_t=abc; b=2", "abc"},
      {"a=1;qmh_t=abc", "abc"},
      {"qmh_t=\"abc\"", "abc"},
      {"xqmh_t=abc", std::nullopt},
      {"qmh_tx=abc", std::nullopt},
      {"qmh_t", std::nullopt},
      {"", std::nullopt},
      {"qmh_t=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValue(c.header, "qmh_t"), c.want) << c.header;
}

TEST(SameSecret, Table) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("", ""));  // no token configured never matches
}

TEST(ParseQuery, Decoding) {
  auto q = ParseQuery("t=ab%2Fc&path=%2Fhome%2Fa+b&x&&path2=%C5%BC");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->at("t"), "ab/c");
  EXPECT_EQ(q->at("path"), "/home/a b");
  EXPECT_EQ(q->at("x"), "");
  EXPECT_EQ(q->at("path2"), "\xC5\xBC");
  for (const char* bad : {"a=%", "a=%2", "a=%zz", "%g1=1"}) EXPECT_FALSE(ParseQuery(bad).ok()) << bad;
}

TEST(RedirectTarget, OnlyThePages) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/toast.html", "/toast.html"},
      {"//evil.example/", "/"},
      {"/\\evil.example/", "/"},
      {"\\\\evil.example/", "/"},
      {"/\\/evil.example/", "/"},
      {"/%5Cevil.example/", "/"},
      {"/%2F%2Fevil.example/", "/"},
      {"%2F%2Fevil.example", "/"},
      {"/%0D%0ASet-Cookie:%20a=b", "/"},
      {"/toast.html\r\nSet-Cookie: a=b", "/"},
      {"/\tevil.example", "/"},
      {"http://evil.example/", "/"},
      {"/toast.html/../x", "/"},
      {"/./toast.html", "/"},
      {"/TOAST.HTML", "/"},
      {"/i18n.js", "/"},
      {"/qmh/ws", "/"},
      {"", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedirectTarget(c.path), c.want) << c.path;
}

TEST(ParsePageCall, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t id;
    const char* method;
    const char* arg;  // as JSON
  } cases[] = {
      {R"({"id":1,"method":"AppInfo","arg":null})", true, 1, "AppInfo", "null"},
      {R"({"id":7,"method":"Login","arg":{"email":"a@b"}})", true, 7, "Login", R"({"email":"a@b"})"},
      {R"({"method":"Status","id":0})", true, 0, "Status", "null"},
      {R"({"id":9007199254740991,"method":"Status"})", true, 9007199254740991u, "Status", "null"},
      {R"({"id":9007199254740992,"method":"Status"})", false, 0, "", ""},  // not exact in the page
      {R"({"id":-1,"method":"Status"})", false, 0, "", ""},
      {R"({"id":1.5,"method":"Status"})", false, 0, "", ""},
      {R"({"id":"1","method":"Status"})", false, 0, "", ""},
      {R"({"method":"Status"})", false, 0, "", ""},
      {R"({"id":1})", false, 0, "", ""},
      {R"({"id":1,"method":7})", false, 0, "", ""},
      {R"({"id":1,"method":""})", false, 0, "", ""},
      {R"({"id":1,"method":"a/b"})", false, 0, "", ""},
      {R"({"id":1,"method":"App Info"})", false, 0, "", ""},
      {R"({"id":1,"method":"Status
X: y"})", false, 0, "", ""},
      {R"({"id":1,"method":"Żółw"})", false, 0, "", ""},
      {R"([1,"Status",null])", false, 0, "", ""},
      {"null", false, 0, "", ""},
      {"{not json", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParsePageCall(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->method, c.method) << c.text;
    EXPECT_EQ(core::DumpJson(r->arg), c.arg) << c.text;
  }
  EXPECT_FALSE(ParsePageCall(R"({"id":1,"method":")" + std::string(65, 'A') + R"("})").ok());
}

TEST(PageReply, ResultOrErrorCode) {
  EXPECT_EQ(PageReply(3, core::Json{{"version", "1"}}), R"({"id":3,"result":{"version":"1"}})");
  EXPECT_EQ(PageReply(4, core::Json(nullptr)), R"({"id":4,"result":null})");
  EXPECT_EQ(PageReply(5, core::Error::New("network")), R"({"id":5,"error":"network"})");
  EXPECT_EQ(PageEvent("qmh:link", core::Json{{"connected", true}}), R"({"name":"qmh:link","data":{"connected":true}})");
}

TEST(NewToken, HexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string t = NewToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace qmh::ui
