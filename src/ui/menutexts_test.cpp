/*
 * Parses short settings texts and checks which menu texts are chosen for each, including the
 * English fallback.
 */
#include "ui/menutexts.h"

#include <gtest/gtest.h>

namespace qmh::ui {
namespace {

TEST(MenuTexts, ComeFromTheSettingsLanguageWithEnglishOtherwise) {
  const MenuTexts english{"Open Quillmere Home", "Add phone", "Quit"};
  struct Case {
    const char* settings;
    MenuTexts want;
  };
  // Spaces around key and value still select ja. An upper-case code, an unknown code, a
  // commented-out line and an empty file all give English.
  const Case cases[] = {
      {"Language=de\n", {"Quillmere Home öffnen", "Handy hinzufügen", "Beenden"}},
      {"Language=pl\n", {"Otwórz Quillmere Home", "Dodaj telefon", "Zakończ"}},
      {"Language = ja \n", {"Quillmere Home を開く", "スマホを追加", "終了"}},
      {"Language=tr\n", {"Quillmere Home'u aç", "Telefon ekle", "Çıkış"}},
      {"Language=xx\n", english},
      {"Language=DE\n", english},  // codes are lower case, as the window writes them
      {"# Language=de\n", english},
      {"", english},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MenuTextsOf(platform::Settings::Parse(c.settings)), c.want) << c.settings;
  }
}

}  // namespace
}  // namespace qmh::ui
