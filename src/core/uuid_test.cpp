/*
 * Tests UUID parsing, generation, JSON conversion and hashing. Every accepted spelling must print
 * back as the one lowercase dashed form in kCanonical. UUID::New must give version-4, variant-10
 * values that survive a String and Parse round trip. A default-constructed UUID is the nil value.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace qmh::core {
namespace {

constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Case does not matter, and a urn:uuid: prefix, braces or no dashes at all are accepted. Every
// form must print as kCanonical.
TEST(UUIDTest, ParseAcceptedForms) {
  const char* cases[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6Ba7B8109dAd11d180b400c04fd430C8",
  };
  for (const char* c : cases) {
    auto r = UUID::Parse(c);
    ASSERT_TRUE(r.ok()) << c << ": " << r.error().text();
    EXPECT_EQ(r->String(), kCanonical) << c;
  }
}

// Wrong lengths, a misplaced dash, an underscore or non-hex digit, an unmatched brace,
// parentheses, a prefix other than urn:uuid: and a urn prefix on the dashless form must all be
// refused.
TEST(UUIDTest, ParseRejects) {
  const char* cases[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c88",   // long
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // dash misplaced
      "6ba7b810-9dad-11d1-80b4_00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
      "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430cx",
      "+ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const char* c : cases) EXPECT_FALSE(UUID::Parse(c).ok()) << c;
}

TEST(UUIDTest, NewIsVersion4Variant10AndDistinct) {
  std::set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    const UUID u = UUID::New();
    // The high nibble of byte 6 holds the version, here 4.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    // The top two bits of byte 8 hold the variant, binary 10, which is 2.
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    EXPECT_FALSE(u.IsNil());
    // insert reports false on a duplicate, so each of the 100 random values must be new. std::set
    // also needs UUID to be ordered.
    EXPECT_TRUE(seen.insert(u).second);
    EXPECT_EQ(UUID::Parse(u.String())->String(), u.String());
  }
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDTest, JsonAndHash) {
  const UUID u = *UUID::Parse(kCanonical);
  nlohmann::json j = u;
  EXPECT_EQ(j, kCanonical);
  // Decoding from JSON accepts upper case, just as Parse does.
  EXPECT_EQ(nlohmann::json("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").get<UUID>(), u);
  // A string that does not parse makes get<UUID> throw.
  EXPECT_ANY_THROW(nlohmann::json("nope").get<UUID>());
  nlohmann::ordered_json o = u;
  EXPECT_EQ(o, kCanonical);

  std::unordered_set<UUID> set{u};
  EXPECT_EQ(set.count(u), 1u);
  UUID other = u;
  // Flipping the lowest bit of the last byte gives a different UUID. It must miss in the set and
  // hash differently for this pair.
  other.bytes[15] ^= 1;
  EXPECT_EQ(set.count(other), 0u);
  EXPECT_NE(std::hash<UUID>{}(u), std::hash<UUID>{}(other));
}

}  // namespace
}  // namespace qmh::core
