/*
 * Checks query handling in two layers: the helpers that split text into words, shorten long words,
 * build the full-text match string and enforce query limits, then Search over a temporary index
 * filled through the testing helpers. The ranking tests fix the order callers see: exact name
 * matches before shortened ones, names before text, exact text before shortened text, newer files
 * first within each, and one limit over the whole list.
 */
#include "index/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/testing.h"

namespace qmh::index {
namespace {

using testing::Row;
using Strings = std::vector<std::string>;

// Two distinct folder IDs, so the same rel can exist in two shared folders.
constexpr const char* kF = "11111111-1111-4111-8111-111111111111";
constexpr const char* kG = "22222222-2222-4222-8222-222222222222";

// Letters and decimal digits of any script form words; everything else, including quotes,
// asterisks, fractions, superscripts and U+FFFD, only separates them.
TEST(Tokens, Table) {
  const std::pair<std::string, Strings> cases[] = {
      {"", {}},
      {" ,.;-_ ", {}},
      {"zdjecia wakacje", {"zdjecia", "wakacje"}},
      {"a_b-c.d/e\\f", {"a", "b", "c", "d", "e", "f"}},
      {"wakacje2023", {"wakacje2023"}},
      {"\"x\" or y*", {"x", "or", "y"}},
      {"ωμεγα дом", {"ωμεγα", "дом"}},
      {"1½ x²", {"1", "x"}},         // fractions and superscripts are no decimal digits
      {"٣٤ ok", {"٣٤", "ok"}},       // other decimal digits are
      {"日本語テキスト", {"日本語テキスト"}},
      {"a\xef\xbf\xbd" "b", {"a", "b"}},  // U+FFFD separates
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tokens(in), want) << in;
}

// Lengths count characters: up to 5 stay whole, 6 and 7 lose one, 8 and more lose two, so 12 gives
// 10.
TEST(Shorten, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"dokumentacja", "dokumentac"},  // 12 characters
      {"abcdefgh", "abcdef"},          // 8
      {"abcdefg", "abcdef"},           // 7
      {"abcdef", "abcde"},             // 6
      {"lista", "lista"},              // 5
      {"a", "a"},
      {"żółwiów", "żółwió"},           // characters, not bytes: 7 characters, 10 bytes
      {"zażółcić", "zażółc"},          // 8 characters
      {"łąka", "łąka"},                // 4 characters, 6 bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shorten(in), want) << in;
}

// Each word becomes a quoted prefix term and the terms are joined by spaces, so every word must
// match and none acts as an operator.
TEST(FtsQuery, Table) {
  const std::pair<Strings, std::string> cases[] = {
      {{"a"}, R"("a"*)"},
      {{"zdjecia", "wakacje"}, R"("zdjecia"* "wakacje"*)"},
      {{"or"}, R"("or"*)"},
      {{"a\"b"}, R"("a""b"*)"},  // a quote can never end the string early
      {{}, ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ftsQuery(in), want);
}

TEST(QueryWords, Limits) {
  auto words = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += "w" + std::to_string(i) + " ";
    return q;
  };
  struct Case {
    const char* name;
    std::string query;
    bool ok;
    std::size_t words;
  };
  // One word or byte more than allowed is refused with kQueryTooLong; an all-space query is
  // refused too, so bytes are counted before the text is split.
  const Case cases[] = {
      {"empty", "", true, 0},
      {"most words", words(kMaxQueryWords), true, kMaxQueryWords},
      {"a word too many", words(kMaxQueryWords + 1), false, 0},
      {"ten thousand prefixes", std::string(10000, 'a') + std::string(10000, ' '), false, 0},
      {"longest text", std::string(kMaxQueryBytes, 'a'), true, 1},
      {"a byte too long", std::string(kMaxQueryBytes + 1, 'a'), false, 0},
      {"separators count as bytes", std::string(kMaxQueryBytes + 1, ' '), false, 0},
  };
  for (const auto& tc : cases) {
    auto got = queryWords(tc.query);
    ASSERT_EQ(got.ok(), tc.ok) << tc.name;
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Is(kQueryTooLong)) << tc.name;
    } else {
      EXPECT_EQ(got->size(), tc.words) << tc.name;
    }
  }
}

// Keeps the result order, so tests compare ranking as well as membership.
std::vector<std::string> rels(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Rel);
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.idx) << t_.error.text(); }
  // Inserts rows straight into the database and returns their IDs by position, or an empty vector
  // after recording a failure.
  std::vector<int64_t> add(const std::vector<Row>& rows) {
    auto ids = testing::insert(t_.idx->db(), rows);
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : std::vector<int64_t>{};
  }
  void text(int64_t id, const std::string& body) {
    ASSERT_FALSE(testing::putText(t_.idx->db(), id, body));
  }
  std::vector<std::string> find(const std::string& q, int64_t limit = 100) { return rels(t_.idx->Search(q, limit)); }
  testing::TempIndex t_;
};

// Rows are {folder, rel, size, mtime}. Every query word must prefix-match a folder or file name,
// ignoring case and diacritics, so "dokumenty/wakacje.txt" fails on "zdjecia".
TEST_F(SearchTest, FolderWordsAndPrefixesMatch) {
  add({{kF, "zdjecia/Wakacje2023.jpg", 10, 100},
       {kF, "Zdjęcia/Inne.jpg", 10, 100},
       {kF, "dokumenty/wakacje.txt", 10, 100}});
  EXPECT_EQ(find("Zdjęcia wakacje"), Strings{"zdjecia/Wakacje2023.jpg"});
  EXPECT_EQ(find("ZDJECIA inne"), Strings{"Zdjęcia/Inne.jpg"});
  EXPECT_EQ(find("żdjęćią ińńę"), Strings{"Zdjęcia/Inne.jpg"});  // diacritics never matter
}

// "dokumentacja" (12 characters) is also searched as "dokumentac", which reaches "dokumentacji";
// that match ranks second though its mtime is 300 against 100.
TEST_F(SearchTest, ShortenedWordsComeAfterExactOnes) {
  add({{kF, "old/dokumentacji.pdf", 1, 300},   // found only through "dokumentac"
       {kF, "dokumentacja.pdf", 1, 100},       // exact prefix
       {kF, "listy.txt", 1, 100}});
  EXPECT_EQ(find("dokumentacja"), (Strings{"dokumentacja.pdf", "old/dokumentacji.pdf"}));
  EXPECT_EQ(find("lista"), Strings{}) << "a word of 5 characters is not shortened";
}

TEST_F(SearchTest, EqualRankNewerFirst) {
  add({{kF, "a/raport.txt", 1, 100}, {kF, "b/raport.txt", 1, 300}, {kF, "c/raport.txt", 1, 200}});
  EXPECT_EQ(find("raport"), (Strings{"b/raport.txt", "c/raport.txt", "a/raport.txt"}));
}

TEST_F(SearchTest, NamesBeforeTextsEachFileOnce) {
  // umowa.pdf in kF matches by name and by text yet appears once; kG's umowa.pdf (mtime 50) still
  // precedes the newer text-only skan1.pdf (900).
  auto ids = add({{kF, "umowa.pdf", 1, 100},        // name and text
                  {kF, "skan1.pdf", 1, 900},        // text only
                  {kG, "umowa.pdf", 1, 50}});       // same rel, other folder: its own file
  text(ids[0], "Umowa najmu mieszkania");
  text(ids[1], "UMOWA kupna");
  const auto got = t_.idx->Search("umowa", 100);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Folder, kF);
  EXPECT_EQ(got[0].Rel, "umowa.pdf");
  EXPECT_EQ(got[1].Folder, kG);
  EXPECT_EQ(got[1].Rel, "umowa.pdf");
  EXPECT_EQ(got[2].Rel, "skan1.pdf");
  EXPECT_EQ(find("najmu"), Strings{"umowa.pdf"});
}

// a.txt is reached only through the shortened "sprawozdan", so it follows b.txt's exact text
// match; c.txt never matches.
TEST_F(SearchTest, TextShortenedPassComesLast) {
  auto ids = add({{kF, "a.txt", 1, 1}, {kF, "b.txt", 1, 1}, {kF, "c.txt", 1, 1}});
  text(ids[0], "sprawozdania roczne");     // shortened "sprawozdan" only
  text(ids[1], "sprawozdanie finansowe");  // exact
  text(ids[2], "kwartalne");
  EXPECT_EQ(find("sprawozdanie"), (Strings{"b.txt", "a.txt"}));
}

// The names have mtimes 100 to 104: limit 3 keeps the three newest, and limit 6 reaches the text
// pass for inne.pdf.
TEST_F(SearchTest, LimitsEveryPass) {
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({kF, "faktura" + std::to_string(i) + ".pdf", 1, 100 + i});
  auto ids = add(rows);
  auto more = add({{kF, "inne.pdf", 1, 1}});
  text(more[0], "faktura");
  EXPECT_EQ(find("faktura", 3), (Strings{"faktura4.pdf", "faktura3.pdf", "faktura2.pdf"}));
  EXPECT_EQ(find("faktura", 6).size(), 6u);
  EXPECT_EQ(find("faktura", 6).back(), "inne.pdf");
}

// Limits of 0 or less and above 500 fall back to 100; 500 itself is accepted.
TEST_F(SearchTest, LimitOutsideRangeMeansHundred) {
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) rows.push_back({kF, "x/plik" + std::to_string(i) + ".txt", 1, i});
  add(rows);
  const std::pair<int64_t, std::size_t> cases[] = {{0, 100}, {-5, 100}, {501, 100}, {1000, 100}, {500, 150}, {7, 7}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(find("plik", limit).size(), want) << limit;
}

// The query is only split into words, so operators, filters and SQL become required words: "and\"
// OR x*" needs and, or and x in one file, which none has.
TEST_F(SearchTest, QueryTextNeverActsAsSyntax) {
  add({{kF, "and.txt", 1, 1}, {kF, "near/or.txt", 1, 1}, {kF, "x.txt", 1, 1}});
  const std::pair<std::string, Strings> cases[] = {
      {"AND", {"and.txt"}},
      {"near OR", {"near/or.txt"}},
      {"\"and", {"and.txt"}},
      {"and\" OR x*", {}},          // all three words required
      {"fname:x", {}},              // "fname" is a word, not a column filter
      {"NEAR(x y)", {}},
      {"x') OR 1=1 --", {}},
      {"*", {}},
      {"", {}},
      {"   ...!!!", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(find(q), want) << q;
}

// After Close returns no error, Search yields an empty list rather than failing.
TEST_F(SearchTest, ClosedIndexFindsNothing) {
  add({{kF, "a.txt", 1, 1}});
  ASSERT_FALSE(t_.idx->Close());
  EXPECT_TRUE(t_.idx->Search("a", 10).empty());
}

TEST_F(SearchTest, RefusedAndStoppedQueries) {
  add({{kF, "raport.txt", 1, 1}});
  const core::Context bg = core::Context::Background();
  // Cancelled before the search starts, so the query stops with kCanceled.
  auto [ended, cancel] = core::Context::WithCancel(bg);
  cancel();
  std::string manyWords;
  for (std::size_t i = 0; i <= kMaxQueryWords; ++i) manyWords += "r ";
  struct Case {
    const char* name;
    const core::Context* ctx;
    std::string query;
    core::Error want;
  };
  const Case cases[] = {
      {"too many words", &bg, manyWords, kQueryTooLong},
      {"too long", &bg, std::string(900 * 1024, 'r'), kQueryTooLong},
      {"requester gone", &ended, "raport", core::kCanceled},
  };
  for (const auto& tc : cases) {
    auto got = search(t_.idx->db(), *tc.ctx, tc.query, 10);
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_TRUE(got.error().Is(tc.want)) << tc.name << ": " << got.error().text();
  }
  auto found = search(t_.idx->db(), core::Context::Background(), "raport", 10);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(rels(*found), Strings{"raport.txt"});
}

TEST_F(SearchTest, RowsCarryTheirFields) {
  // "utwor" finds "Utwór" because diacritics are folded.
  add({{kF, "Muzyka/Utwór 1.MP3", 4096, 1700000000}});
  const auto got = t_.idx->Search("utwor", 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Folder, kF);
  EXPECT_EQ(got[0].Rel, "Muzyka/Utwór 1.MP3");
  // Name is the last component of Rel, and Cat comes from the upper-case extension MP3.
  EXPECT_EQ(got[0].Name, "Utwór 1.MP3");
  EXPECT_EQ(got[0].Cat, "music");
  EXPECT_EQ(got[0].Size, 4096);
  EXPECT_EQ(got[0].MTime.unix(), 1700000000);
}

}  // namespace
}  // namespace qmh::index
