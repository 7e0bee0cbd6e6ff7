#include "core/quote.h"

#include <gtest/gtest.h>

namespace qmh::core {
namespace {

TEST(QuoteTest, MatchesGoQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xc3\xa4\xe6\x97\xa5\xe6\x9c\xac", "\"\xc3\xa4\xe6\x97\xa5\xe6\x9c\xac\""},  // letters kept
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},                  // U+263A symbol kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // U+1F600 kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // real U+FFFD kept
      {"e\xcc\x81", "\"e\xcc\x81\""},                        // combining mark kept
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},                       // ideographic space
      {"\xe2\x80\xa8", R"("\u2028")"},                       // line separator
      {"\xc2\xad", R"("\u00ad")"},                           // soft hyphen (format)
      {"\xc2\x85", R"("\u0085")"},                           // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},                       // BOM
      {"\xee\x80\x80", R"("\ue000")"},                       // private use
      {"\xcd\xb8", R"("\u0378")"},                           // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // format char above BMP
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},               // non-character
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                               // truncated
      {"\xe6\x97", R"("\xe6\x97")"},                         // each byte on its own
      {"\xc0\x80", R"("\xc0\x80")"},                         // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},         // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace qmh::core
