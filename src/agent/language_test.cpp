#include "agent/language.h"

#include <gtest/gtest.h>

namespace qmh::agent {
namespace {

TEST(Language, Choice) {
  struct Case {
    std::optional<std::string> setting;
    std::string locale;
    std::string want;
  };
  const Case cases[] = {
      {"de", "pl_PL", "de"},          // the setting wins over the locale
      {"DE", "pl_PL", "pl"},          // codes are case-sensitive
      {"xx", "fr_FR", "fr"},          // unsupported setting ignored
      {std::nullopt, "zh-Hans-CN", "zh"},
      {std::nullopt, "sr-Latn-RS", "en"},
      {std::nullopt, "", "en"},
      {std::nullopt, "PT_br", "pt"},
      {std::nullopt, "_pl", "en"},    // a separator in front is not a cut
      {std::nullopt, "uk", "uk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLanguage(c.setting, c.locale), c.want) << c.setting.value_or("-") << " " << c.locale;
  }
}

}  // namespace
}  // namespace qmh::agent
