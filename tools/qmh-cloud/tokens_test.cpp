/*
 * Checks the form of random tokens and six-digit codes, the length and determinism of TokenKey,
 * and SameText on equal, differing and unequal-length texts.
 */
#include "tokens.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"

namespace qmh::clouddev {
namespace {

TEST(Tokens, Shapes) {
  const std::string t = RandomToken();
  // 32 bytes are 256 bits. At 6 bits a character, unpadded Base64url needs 256 / 6 rounded up,
  // which is 43 characters.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(core::B64UrlDecode(t)->size(), 32u);
  EXPECT_NE(RandomToken(), t);
  std::set<char> firstDigits;
  for (int i = 0; i < 200; ++i) {
    const std::string c = SixDigits();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
    firstDigits.insert(c[0]);
  }
  // Leading zeros are kept: every first digit turns up in 200 draws (all but surely).
  EXPECT_EQ(firstDigits.size(), 10u);
}

TEST(Tokens, KeyAndCompare) {
  EXPECT_EQ(TokenKey("abc").size(), 32u);
  EXPECT_EQ(TokenKey("abc"), TokenKey("abc"));
  EXPECT_NE(TokenKey("abc"), TokenKey("abd"));
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The empty pairs cover SameText's early return for empty input and the size check done before
  // bytes are compared.
  const Case cases[] = {{"", "", true}, {"123456", "123456", true}, {"123456", "123457", false},
                        {"12345", "123456", false}, {"", "0", false}};
  for (const auto& c : cases) EXPECT_EQ(SameText(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace qmh::clouddev
