/*
 * Checks password hashing with a very small cost so the tests stay fast. It checks that the
 * encoded prefix shows the cost and that the password does not appear in the output. It also
 * checks that near misses fail, that two hashes of the same password differ by salt, and that
 * damaged or wrong-variant strings are refused.
 */
#include "password.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

// The fields are passes 1, 64 KiB and one lane, which the prefix check expects to see as
// m=64,t=1,p=1.
constexpr PasswordCost kCheap{1, 64, 1};

TEST(Password, HashVerifies) {
  auto h = HashPassword("correct horse", kCheap);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->rfind("$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << *h;
  EXPECT_EQ(h->find("correct"), std::string::npos);

  struct Case {
    const char* name;
    std::string password;
    bool want;
  };
  const Case cases[] = {
      {"same", "correct horse", true},
      {"other", "correct horsE", false},
      {"prefix", "correct hors", false},
      {"empty", "", false},
      {"trailing nul", std::string("correct horse\0", 14), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPassword(*h, c.password), c.want) << c.name;
}

TEST(Password, SaltDiffers) {
  auto a = HashPassword("pw", kCheap);
  auto b = HashPassword("pw", kCheap);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(Password, DamagedHashRefuses) {
  // The last string is an argon2i encoding, so argon2id_verify refuses it even though it is well
  // formed.
  for (const char* h : {"", "$argon2id$", "plain", "$argon2i$v=19$m=64,t=1,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAA"}) {
    EXPECT_FALSE(VerifyPassword(h, "")) << h;
  }
}

}  // namespace
}  // namespace qmh::clouddev
