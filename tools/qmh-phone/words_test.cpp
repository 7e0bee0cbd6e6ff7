/*
 * Checks SplitWords against a table of lines, each with the expected words or a flag saying it
 * must fail; a failing row checks only that an error comes back. The rows cover blanks, comments,
 * both kinds of quotes, backslashes, the joining of quoted parts and the three errors. PrintTo
 * from testrows.h prints rows by name, and the last argument names each instance after its row.
 */
#include "words.h"

#include <gtest/gtest.h>

#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

struct WordsCase {
  std::string name;
  std::string line;
  std::vector<std::string> want;
  // Rows succeed by default; when fails is set, want is not checked.
  bool fails = false;
};

class SplitWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(SplitWordsTest, SplitsAsAShell) {
  auto got = SplitWords(GetParam().line);
  if (GetParam().fails) {
    EXPECT_FALSE(got.ok());
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    All, SplitWordsTest,
    ::testing::Values(
        WordsCase{"Plain", "ls Dom docs", {"ls", "Dom", "docs"}},
        WordsCase{"BlanksAndTabsRunTogether", "  get\t Dom   a.txt \r\n", {"get", "Dom", "a.txt"}},
        WordsCase{"Empty", "", {}}, WordsCase{"OnlyBlanks", " \t ", {}}, WordsCase{"Comment", "# ls Dom", {}},
        WordsCase{"CommentAfterWords", "ls Dom # the root", {"ls", "Dom"}},
        WordsCase{"HashInsideAWordIsKept", "get Dom a#1.txt", {"get", "Dom", "a#1.txt"}},
        WordsCase{"SingleQuotesKeepBlanks", "get Dom 'My Photos/a b.jpg'", {"get", "Dom", "My Photos/a b.jpg"}},
        WordsCase{"SingleQuotesKeepBackslashes", R"(ls 'a\b')", {"ls", R"(a\b)"}},
        WordsCase{"DoubleQuotesKeepBlanks", R"(ls "Moje zdjęcia")", {"ls", "Moje zdjęcia"}},
        WordsCase{"DoubleQuotesEscapeQuoteAndBackslash", R"(ls "a\"b\\c")", {"ls", R"(a"b\c)"}},
        WordsCase{"DoubleQuotesKeepOtherBackslashes", R"(ls "a\nb")", {"ls", R"(a\nb)"}},
        WordsCase{"BackslashEscapesABlank", R"(ls My\ Photos)", {"ls", "My Photos"}},
        WordsCase{"QuotesJoinTheirWord", R"(ls a'b c'"d")", {"ls", "ab cd"}},
        WordsCase{"EmptyQuotesAreAWord", R"(mv Dom a.txt '')", {"mv", "Dom", "a.txt", ""}},
        WordsCase{"QuotedHashIsNoComment", "ls '#x'", {"ls", "#x"}}, WordsCase{"UnclosedSingle", "ls 'abc", {}, true},
        WordsCase{"UnclosedDouble", R"(ls "abc)", {}, true}, WordsCase{"TrailingBackslash", R"(ls abc\)", {}, true}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace qmh::phone
