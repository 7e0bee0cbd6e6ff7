/*
 * Checks Body::Parse refusals and every member accessor. A local CodeOf reads the Failure code out
 * of a core::Error and gives "(no failure)" when the error carries none.
 */
#include "body.h"

#include <gtest/gtest.h>

#include "failure.h"

namespace qmh::clouddev {
namespace {

std::string CodeOf(const core::Error& e) {
  const Failure* f = AsFailure(e);
  return f == nullptr ? "(no failure)" : f->code;
}

TEST(Body, ParseRefuses) {
  struct Case {
    std::string text;
    const char* code;
  };
  const Case cases[] = {
      {"", "bad_request"},
      {"[]", "bad_request"},
      {"\"x\"", "bad_request"},
      {"{", "bad_request"},
      {"{} {}", "bad_request"},
      {std::string(600, '[') + std::string(600, ']'), "bad_request"},
      {"{\"a\":\"" + std::string(kMaxBody, 'x') + "\"}", "payload_too_large"},
  };
  for (const auto& c : cases) {
    auto b = Body::Parse(c.text);
    ASSERT_FALSE(b.ok()) << c.text.substr(0, 20);
    EXPECT_EQ(CodeOf(b.error()), c.code) << c.text.substr(0, 20);
  }
}

TEST(Body, Members) {
  // One object carries every type an accessor must tell apart: a string, an integer, an integer
  // beyond int64, a float, a boolean, a null and a capitalised name.
  auto b = Body::Parse(R"({"email":"a@b.cd","n":5,"big":18446744073709551615,"f":1.5,"on":true,"nul":null,"Name":"x"})");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b->Text("email"), "a@b.cd");
  EXPECT_EQ(*b->Text("name"), "x");  // letter case of member names does not matter
  EXPECT_EQ(CodeOf(b->Text("n").error()), "bad_request");
  EXPECT_EQ(CodeOf(b->Text("missing").error()), "bad_request");
  EXPECT_EQ(CodeOf(b->Text("nul").error()), "bad_request");
  EXPECT_EQ(*b->Int("n"), 5);
  // "big" is 2^64-1, beyond INT64_MAX, and "f" is a float, so Int refuses both.
  EXPECT_FALSE(b->Int("big").ok());
  EXPECT_FALSE(b->Int("f").ok());
  EXPECT_FALSE(b->Int("email").ok());
  EXPECT_EQ(*b->IntOr("missing", 7), 7);
  EXPECT_EQ(*b->IntOr("nul", 7), 7);
  EXPECT_FALSE(b->IntOr("email", 7).ok());
  EXPECT_EQ(*b->TextOr("missing", "d"), "d");
  EXPECT_EQ(*b->BoolOr("on", false), true);
  EXPECT_EQ(*b->BoolOr("missing", true), true);
  EXPECT_FALSE(b->BoolOr("n", false).ok());
  EXPECT_EQ(*b->Value("N"), 5);
  EXPECT_EQ(*b->Value("email"), "a@b.cd");
  EXPECT_EQ(CodeOf(b->Value("nul").error()), "bad_request");
  EXPECT_EQ(CodeOf(b->Value("missing").error()), "bad_request");
}

}  // namespace
}  // namespace qmh::clouddev
