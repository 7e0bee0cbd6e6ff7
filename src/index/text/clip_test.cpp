/*
 * Checks Clip against tables of inputs. Runs of bad bytes collapse to one space, valid text passes
 * unchanged, and long text is cut to kMaxText bytes without splitting a character. Every long-text
 * result is also checked to be valid UTF-8.
 */
#include "index/text/clip.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"
#include "index/text/limits.h"

namespace qmh::index::text {
namespace {

// Builds long inputs out of multi-byte characters, so their byte length is a known multiple of the
// count.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Clip, ReplacesEachRunOfBadBytesByOneSpace) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The replacement-character case matters: a validly encoded U+FFFD decodes as kRuneError with
  // length 3, and Clip only skips errors of length 1.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"polish", "Zażółć gęślą jaźń", "Zażółć gęślą jaźń"},
      {"lone bad byte", "a\xFF" "b", "a b"},
      {"run of bad bytes", "a\xFF\xFE\x80" "b", "a b"},
      {"bad bytes at both ends", "\xFF" "ab\xC3", " ab "},
      {"truncated three-byte", "\xE2\x82" "a", " a"},
      {"overlong slash", "x\xC0\xAF" "y", "x y"},
      {"surrogate", "x\xED\xA0\x80" "y", "x y"},
      {"beyond U+10FFFF", "x\xF4\x90\x80\x80" "y", "x y"},
      {"replacement character kept", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
      {"four-byte kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clip(c.in), c.want) << c.name;
}

TEST(Clip, CutsLongTextAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // With kMaxText even, the two-byte straddle input is kMaxText+1 bytes and its last ą sits at
  // indices kMaxText-1 and kMaxText, so the cut backs off to kMaxText-1. In the last case, the
  // space added for the trailing 0xFF becomes byte kMaxText and is cut off.
  const Case cases[] = {
      {"exactly the limit", std::string(kMaxText, 'a'), std::string(kMaxText, 'a')},
      {"one byte over", std::string(kMaxText + 1, 'a'), std::string(kMaxText, 'a')},
      {"two-byte char straddles", "x" + Repeat("ą", kMaxText / 2), "x" + Repeat("ą", kMaxText / 2 - 1)},
      {"two-byte chars end on the limit", Repeat("é", kMaxText / 2) + "z", Repeat("é", kMaxText / 2)},
      {"four-byte char straddles", std::string(kMaxText - 2, 'a') + "\xF0\x9F\x98\x80", std::string(kMaxText - 2, 'a')},
      // Replacing bad bytes shrinks the text back under the limit.
      {"shrinks under the limit", "\xFF\xFF\xFF" + std::string(kMaxText - 1, 'a'), " " + std::string(kMaxText - 1, 'a')},
      {"bad bytes past the limit", std::string(kMaxText, 'a') + "\xFF", std::string(kMaxText, 'a')},
  };
  for (const Case& c : cases) {
    const std::string got = Clip(c.in);
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(core::ValidUTF8(got)) << c.name;
  }
}

}  // namespace
}  // namespace qmh::index::text
