#include "index/text/plain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"
#include "index/text/clip.h"
#include "index/text/limits.h"
#include "index/text/testing.h"

namespace qmh::index::text {
namespace {

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string PlainTextAt(const std::string& path) { return PlainText(testing::OpenForReading(path).get()); }

// "Zażółć gęślą jaźń" in Windows-1250.
const std::string kPolishCp1250 = "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1";

TEST(CutCharacterTail, FindsOnlyTheStartOfAValidCharacter) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\xC4", 1},              // first byte of "ą"
      {"ab\xC4\x85", 0},          // complete
      {"a\xE2\x82", 2},           // two of the three bytes of "€"
      {"a\xE2", 1},
      {"a\xF0\x9F\x98", 3},       // three of the four bytes of an emoji
      {"a\xF0\x9F", 2},
      {"a\xC0", 0},               // never a lead byte
      {"a\xFF", 0},
      {"a\x85", 0},               // a stray continuation byte
      {"a\x80\x80\x80\x80", 0},
      {"a\xE0\x80", 0},           // overlong
      {"a\xED\xA0", 0},           // surrogate
      {"a\xF4\x90", 0},           // beyond U+10FFFF
      {"a\xF5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CutCharacterTail(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(FromCp1250, DecodesPolishLettersAndRefusesUndefinedBytes) {
  auto got = FromCp1250(kPolishCp1250);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Zażółć gęślą jaźń");
  EXPECT_EQ(FromCp1250(""), std::optional<std::string>(""));
  EXPECT_FALSE(FromCp1250("ab\x98" "c").has_value());  // 0x98 has no character
}

TEST(PlainText, ReadsUtf8OrWindows1250) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes, want;
  };
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("Z\0a\0\x7C\x01", 6);  // "Zaż" in UTF-16LE
  const Case cases[] = {
      {"utf8", "Zażółć gęślą jaźń\n", "Zażółć gęślą jaźń\n"},
      {"cp1250", kPolishCp1250, "Zażółć gęślą jaźń"},
      // UTF-16 is not UTF-8, so it goes through Windows-1250 like any other bytes.
      {"utf16", utf16, *FromCp1250(utf16)},
      // Not UTF-8 and not Windows-1250 either: the bytes stay, bad runs become spaces.
      {"neither", "ab\x98\xFF" "cd", "ab cd"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const std::string got = PlainTextAt(dir.write(c.name, c.bytes));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(core::ValidUTF8(got)) << c.name;
  }
  EXPECT_EQ(PlainTextAt(dir.at("utf16")).substr(0, 5), "˙ţZ");  // the byte-order mark, read as Windows-1250
}

TEST(PlainText, UnreadablePathsGiveNothing) {
  testing::TempDir dir;
  const std::string file = dir.write("a.txt", "tekst");
  ASSERT_EQ(::symlink(file.c_str(), dir.at("link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.at("fifo.txt").c_str(), 0600), 0);
  for (const char* name : {"missing.txt", "link.txt", "fifo.txt", ""}) {
    EXPECT_EQ(PlainTextAt(dir.at(name)), "") << name;
  }
}

// The whole file would not be UTF-8 (bad bytes after the first 4 MiB), but only the
// first 4 MiB count.
TEST(PlainText, ReadsOnlyTheFirstFourMebibytes) {
  testing::TempDir dir;
  const std::string head = Repeat("ą", kPlainRead / 2);
  const std::string got = PlainTextAt(dir.write("big.txt", head + std::string(6 << 20, '\xFF')));
  EXPECT_EQ(got, Repeat("ą", kMaxText / 2));
}

// A read cut by the limit inside a two-byte character still counts as UTF-8.
TEST(PlainText, CharacterCutByTheReadLimitKeepsUtf8) {
  testing::TempDir dir;
  const std::string bytes = "x" + Repeat("ą", kPlainRead / 2);  // byte kPlainRead-1 starts an "ą"
  const std::string got = PlainTextAt(dir.write("cut.txt", bytes));
  EXPECT_EQ(got, "x" + Repeat("ą", kMaxText / 2 - 1));
}

// The same incomplete character at the real end of a file is not UTF-8.
TEST(PlainText, IncompleteCharacterAtTheEndOfAFileIsNotUtf8) {
  testing::TempDir dir;
  std::string bytes = Repeat("ą", kPlainRead / 2 - 1) + "x\xC4";
  ASSERT_EQ(bytes.size(), kPlainRead);
  const std::string got = PlainTextAt(dir.write("end.txt", bytes));
  EXPECT_EQ(got, Clip(*FromCp1250(bytes)));
  EXPECT_EQ(got.substr(0, 5), "Ä…");
}

TEST(PlainText, StoresAtMostTheTextLimit) {
  testing::TempDir dir;
  const std::string got = PlainTextAt(dir.write("long.txt", std::string(10 << 20, 'a')));
  EXPECT_EQ(got, std::string(kMaxText, 'a'));
}

}  // namespace
}  // namespace qmh::index::text
