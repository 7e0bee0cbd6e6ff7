/*
 * Table tests for the base-URL helpers. They call TrimBase and ParseBase directly, and they also
 * check that Client::New stores the same trimmed base and builds the expected WebSocket URL from
 * it.
 */
#include "cloud/url.h"

#include <gtest/gtest.h>

#include "cloud/client.h"

namespace qmh::cloud {
namespace {

TEST(TrimBase, RemovesEveryTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example", "https://api.example"},
      {"https://api.example/", "https://api.example"},
      {"https://api.example///", "https://api.example"},
      {"http://127.0.0.1:8080/prefix//", "http://127.0.0.1:8080/prefix"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBase(c.in), c.want) << c.in;
    // Client::New applies the same trimming, including to the empty string.
    EXPECT_EQ(Client::New(c.in).base(), c.want) << c.in;
  }
}

TEST(ParseBase, SplitsWhatAConnectionNeeds) {
  struct Case {
    const char* in;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* prefix;
    bool ip;
  };
  // The cases cover default ports, an upper-case scheme, a path prefix, and a bracketed IPv6
  // literal with a port whose Host header keeps the brackets.
  const Case cases[] = {
      {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "", true},
      {"https://api.example", true, "api.example", "443", "api.example", "", false},
      {"HTTPS://api.example/v0/api", true, "api.example", "443", "api.example", "/v0/api", false},
      {"http://localhost", false, "localhost", "80", "localhost", "", false},
      {"https://[::1]:8443/x", true, "::1", "8443", "[::1]:8443", "/x", true},
  };
  for (const auto& c : cases) {
    auto u = ParseBase(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->tls, c.tls) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.in;
    EXPECT_EQ(u->prefix, c.prefix) << c.in;
    EXPECT_EQ(u->hostIsIP, c.ip) << c.in;
  }
}

TEST(ParseBase, RefusesWhatCouldNotBeSentSafely) {
  // Each input trips one refusal: an unknown or missing scheme, an empty host, user info, port 0
  // or above 65535, an empty port, a blank in the path, a query, a blank or CR LF in the host, an
  // unclosed bracket, or non-hex IPv6.
  const char* cases[] = {
      "ftp://host",  "host:80",  "http://",         "http://user:pw@host", "http://host:0",
      "http://host:99999", "http://host:", "http://host/a b", "http://host/x?q=1", "http://ho st",
      "http://host\r\nX: y", "http://[::1", "http://[zz]:80",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseBase(c).ok()) << c;
}

TEST(WSURL, ReplacesTheSchemeAndAppendsThePath) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example", "wss://api.example/v1/ws?v=1"},
      {"https://api.example//", "wss://api.example/v1/ws?v=1"},
      {"http://127.0.0.1:9000/", "ws://127.0.0.1:9000/v1/ws?v=1"},
      {"https://api.example/prefix/", "wss://api.example/prefix/v1/ws?v=1"},
  };
  // The base is trimmed before the path is appended, so "//" never comes before "/v1", and a
  // prefix stays in front of it.
  for (const auto& c : cases) EXPECT_EQ(Client::New(c.base).WSURL(), c.want) << c.base;
}

}  // namespace
}  // namespace qmh::cloud
