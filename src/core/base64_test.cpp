/*
 * Checks both Base64 forms: round trips of the standard form over every length remainder, its
 * handling of line breaks and the inputs it rejects, the URL form's strictness on its own cases
 * and on known-answer vectors read from the source tree, and the B64Bytes JSON conversion.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qmh::core {
namespace {

// Reads hex two digits at a time; an odd trailing digit is ignored.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StdB64Test, RoundTrip) {
  struct Case {
    std::string plain;
    const char* text;
  };
  // Inputs of 0 to 6 bytes cover all three remainders mod 3, with their padding.
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdB64Encode(B(c.plain)), c.text);
    auto d = StdB64Decode(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, B(c.plain)) << c.text;
  }
}

TEST(StdB64Test, IgnoresLineBreaks) {
  auto d = StdB64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, B("foobar"));
  // The padding is split by a newline; stripping line breaks first makes it the valid "Zg==".
  d = StdB64Decode("Zg=\n=");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, B("f"));
}

TEST(StdB64Test, Rejects) {
  const char* cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Z===",      // too much padding
      "====",
      "Zm9v=",
      "Zg==Zg==",  // padding in the middle
      "Zm=v",
      "Zm9-",      // URL alphabet
      "Zm9_",
      "Zm 9v",     // blank
      "Zm9v\t",
      "Zm9v\xff",
  };
  for (const char* c : cases) EXPECT_FALSE(StdB64Decode(c).ok()) << c;
}

TEST(B64UrlTest, OwnCases) {
  struct Case {
    const char* text;
    bool ok;
  };
  // "_-9" is rejected because its last symbol has non-zero low bits, while "_-8" has none; "AB"
  // fails the same way, "A" has an impossible length, and '=' and '\r' are not accepted in this
  // form at all.
  const Case cases[] = {
      {"", true},     {"AA", true},   {"AAA", true},  {"AAAA", true}, {"_-8", true},  {"_-9", false},
      {"A", false},   {"AQ=", false}, {"AQ\r", false}, {"AB", false},  {"AAAAAA", true},
  };
  for (const auto& c : cases) EXPECT_EQ(B64UrlDecode(c.text).ok(), c.ok) << c.text;
}

// Known-answer vectors shared with the phone side.
TEST(B64UrlTest, SharedVectors) {
  // QMH_SOURCE_DIR must be defined by the build so the test finds the vector file.
  const std::filesystem::path path = std::filesystem::path(QMH_SOURCE_DIR) / "tests" / "vectors" / "b64url.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no vectors at " << path;
  const auto v = nlohmann::json::parse(in);
  // Guards against an empty list making the loop below pass without checking anything.
  ASSERT_FALSE(v.at("valid").empty());
  for (const auto& c : v.at("valid")) {
    const Bytes bytes = FromHex(c.at("bytes").get<std::string>());
    const std::string text = c.at("text").get<std::string>();
    EXPECT_EQ(B64UrlEncode(bytes), text);
    auto d = B64UrlDecode(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().text();
    EXPECT_EQ(*d, bytes) << text;
  }
  ASSERT_FALSE(v.at("invalid").empty());
  for (const auto& c : v.at("invalid")) {
    const std::string text = c.at("text").get<std::string>();
    EXPECT_FALSE(B64UrlDecode(text).ok()) << text << " (" << c.value("why", "") << ")";
  }
}

TEST(B64BytesTest, Json) {
  const B64Bytes b{{0xfb, 0xff}};
  nlohmann::json j = b;
  EXPECT_EQ(j, "+/8=");
  nlohmann::ordered_json o = b;
  EXPECT_EQ(o, "+/8=");
  EXPECT_EQ(j.get<B64Bytes>(), b);
  // Three symbols are not a multiple of four, so standard decoding rejects the text and from_json
  // throws.
  EXPECT_ANY_THROW(nlohmann::json("+/8").get<B64Bytes>());
  // A number is not a string, so get_ref throws before any decoding.
  EXPECT_ANY_THROW(nlohmann::json(1).get<B64Bytes>());
}

}  // namespace
}  // namespace qmh::core
