/*
 * Table tests for the UTF-8 helpers. Each table pairs raw byte strings with the expected code
 * point, encoded bytes, rune count, valid prefix or trimmed text. The cases sit at the edges of
 * each encoding length and at each kind of invalid input. The Strings table checks the three
 * counting functions on the same inputs so they stay consistent.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace qmh::core {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // Every invalid case expects length 1, so callers resume at the next byte; E0 A0 80 and F0 90 80
  // 80 are the smallest non-overlong three- and four-byte forms.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa4x", 0xe4, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      // invalid
      {"\x80", kRuneError, 1},            // lone continuation
      {"\xbf", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},        // overlong NUL
      {"\xc1\xbf", kRuneError, 1},        // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},    // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong 4-byte
      {"\xed\xa0\x80", kRuneError, 1},    // surrogate D800
      {"\xed\xbf\xbf", kRuneError, 1},    // surrogate DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},            // truncated
      {"\xe2\x82", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xc3x", kRuneError, 1},           // not a continuation
  };
  for (const auto& c : cases) {
    auto [r, n] = DecodeRune(c.in);
    // PrintToString escapes the bytes so a failure shows which input failed.
    EXPECT_EQ(r, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(n, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, AppendRune) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  // Surrogates and values above U+10FFFF are expected as EF BF BD, the encoding of U+FFFD.
  const Case cases[] = {
      {'a', "a"},
      {0, std::string("\0", 1)},
      {0xe4, "\xc3\xa4"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x1f600, "\xf0\x9f\x98\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"},
      {0xdfff, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The leading "<" shows that AppendRune appends rather than replacing.
    std::string out = "<";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "<" + c.want) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

TEST(Utf8Test, Strings) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t runes;
    std::size_t prefix;
  };
  // "ab" plus E6 97 counts four runes, since each invalid byte counts as one, while the valid
  // prefix stops at 2. Each of a surrogate's three bytes is invalid on its own.
  const Case cases[] = {
      {"", true, 0, 0},
      {"abc", true, 3, 3},
      {"h\xc3\xa4llo \xe6\x97\xa5\xf0\x9f\x98\x80", true, 8, 14},
      {"ab\xe6\x97", false, 4, 2},           // cut inside a character
      {"ab\xf0\x9f\x98", false, 5, 2},
      {"a\xffz", false, 3, 1},
      {"\xed\xa0\x80", false, 3, 0},          // surrogate: three invalid bytes
      {"\xc0\xaf", false, 2, 0},
      {"ok\xef\xbf\xbd", true, 3, 5},         // a real U+FFFD is valid
  };
  for (const auto& c : cases) {
    const auto name = testing::PrintToString(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << name;
    EXPECT_EQ(RuneCount(c.in), c.runes) << name;
    EXPECT_EQ(ValidPrefix(c.in).size(), c.prefix) << name;
  }
}

TEST(Utf8Test, TrimSpace) {
  // The zero-width space lacks the White_Space property and is kept; trailing invalid bytes are
  // not trimmed either.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\na\r\n", "a"},
      {"\t\n\v\f\rphotos\r\n", "photos"},
      {"\u00A0x\u3000", "x"},                     // no-break and ideographic spaces
      {"\xe2\x80\x83x\xe2\x80\xa8", "x"},            // em space, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},            // zero-width space is no white space
      {"ż ", "ż"},
      {"x\xff", "x\xff"},                         // an invalid byte is kept
      {"\xc2", "\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace qmh::core
