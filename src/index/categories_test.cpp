/*
 * Checks Category against a table of extensions in mixed letter case and malformed forms. Checks
 * that kCategoryLists, together with kOther, holds eleven distinct keys, with each extension under
 * one key only and found there by Category. Checks IsPlainText against a table of its own.
 */
#include "index/categories.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace qmh::index {
namespace {

// A dot, a trailing space or a two-part name each fall to other, since only a whole listed
// extension is found.
TEST(Category, Table) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"jpg", "photos"},     {"JPG", "photos"},    {"Jpeg", "photos"},   {"heic", "photos"},
      {"svg", "photos"},     {"mp4", "videos"},    {"M2TS", "videos"},   {"3gp", "videos"},
      {"flac", "music"},     {"MIDI", "music"},    {"pdf", "pdf"},       {"PDF", "pdf"},
      {"docx", "word"},      {"pages", "word"},    {"csv", "excel"},     {"numbers", "excel"},
      {"key", "slides"},     {"pptx", "slides"},   {"txt", "text"},      {"YML", "text"},
      {"7z", "archives"},    {"tgz", "archives"},  {"apk", "apps"},      {"ps1", "apps"},
      {"", "other"},         {"tar.gz", "other"},  {".jpg", "other"},    {"jpg ", "other"},
      {"docm", "other"},     {"webm", "videos"},   {"\xff", "other"},    {"\xc5\xbb", "other"},
      {"\xe2\x84\xaa" "ey", "slides"},  // KELVIN SIGN lower-cases to "k"
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(Category(ext), want) << ext;
}

TEST(Category, EveryExtensionUnderOneKey) {
  std::map<std::string, std::string> seen;
  std::set<std::string_view> keys{kOther};
  for (const auto& [key, list] : kCategoryLists) {
    EXPECT_TRUE(keys.insert(key).second) << key;
    std::size_t i = 0;
    // The loop uses <= so that a trailing space, a leading or doubled space, or an empty list
    // yields an empty piece and fails the assertion, where build would skip it silently. For "pdf"
    // the loop runs once with i = 0 and j = 3, then i = 4 stops it.
    while (i <= list.size()) {
      std::size_t j = list.find(' ', i);
      if (j == std::string_view::npos) j = list.size();
      const std::string ext(list.substr(i, j - i));
      ASSERT_FALSE(ext.empty()) << key << ": doubled or stray space";
      auto [it, fresh] = seen.emplace(ext, std::string(key));
      EXPECT_TRUE(fresh) << ext << " under " << it->second << " and " << key;
      EXPECT_EQ(Category(ext), key) << ext;
      i = j + 1;
    }
  }
  // Ten lists plus kOther, which the set starts with, make eleven; a repeated key already fails
  // the insert check above.
  EXPECT_EQ(keys.size(), 11u);
}

TEST(IsPlainText, Table) {
  // csv is true here although Category puts it under excel.
  const std::pair<std::string, bool> cases[] = {
      {"txt", true}, {"TXT", true}, {"md", true},    {"csv", true},  {"log", true},   {"json", true},
      {"xml", true}, {"html", true}, {"htm", true},  {"ini", true},  {"cfg", true},   {"yaml", true},
      {"yml", true}, {"pdf", false}, {"docx", false}, {"", false},   {"text", false}, {"rtf", false},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(IsPlainText(ext), want) << ext;
}

}  // namespace
}  // namespace qmh::index
