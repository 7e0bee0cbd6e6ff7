/*
 * Table tests check fold on ASCII, accented Latin, Greek and Cyrillic text, each letter
 * replaceLetters spells out, forms it must leave alone, invalid and truncated bytes and an
 * embedded NUL. IsStable checks that folding twice equals folding once; lower and searchText get
 * smaller tables.
 */
#include "index/fold.h"

#include <gtest/gtest.h>

#include <string>

namespace qmh::index {
namespace {

TEST(Fold, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Plain ASCII_Name-1.TXT", "plain ascii_name-1.txt"},
      {"Żółć", "zolc"},
      {"Straße", "strasse"},
      {"ZAŻÓŁĆ GĘŚLĄ JAŹŃ", "zazolc gesla jazn"},
      {"łŁ", "ll"},
      {"đĐ", "dd"},
      {"øØ", "oo"},
      {"ß", "ss"},
      {"æÆ", "aeae"},
      {"œŒ", "oeoe"},
      {"ı", "i"},
      {"İstanbul", "istanbul"},           // I + combining dot above after NFD
      {"e\xcc\x81" "cole", "ecole"},      // already decomposed
      {"Crème Brûlée", "creme brulee"},
      {"ÅNGSTRÖM", "angstrom"},
      {"Ωμέγα", "ωμεγα"},
      {"Дом", "дом"},
      {"ﬁle", "ﬁle"},                      // compatibility forms stay
      {"ẞ", "ß"},                          // capital sharp s only lower-cases
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // invalid byte becomes U+FFFD
      {"\xc5", "\xef\xbf\xbd"},            // truncated sequence
      {std::string("a\0B", 3), std::string("a\0b", 3)},
      {"Ä\xff", "a\xef\xbf\xbd"},
  };
  // Prints the input on failure, so the failing row is named.
  for (const auto& [in, want] : cases) EXPECT_EQ(fold(in), want) << in;
}

TEST(Fold, IsStable) {
  // Stability lets already folded text be folded again, as a query, and still match.
  for (const char* s : {"Żółć", "Straße", "ÆØÅ", "İı", "Crème"}) EXPECT_EQ(fold(fold(s)), fold(s)) << s;
}

TEST(Lower, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"JPG", "jpg"}, {"ŻÓŁW", "żółw"}, {"Straße", "straße"}, {"\xff", "\xef\xbf\xbd"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lower(in), want) << in;
}

TEST(SearchText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Wakacje_2023/Morze-Bałtyckie.JPG", "wakacje 2023 morze baltyckie jpg"},
      {"a\\b.txt", "a b txt"},
      {"Zdjęcia/Wakacje2023.jpg", "zdjecia wakacje2023 jpg"},
      {"plik", "plik"},
      {"a+b (1).PDF", "a+b (1) pdf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(searchText(in), want) << in;
}

}  // namespace
}  // namespace qmh::index
