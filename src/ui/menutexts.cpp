/*
 * Maps a language code to the tray menu's three texts through a fixed table of twelve rows.
 * MenuTextsOf takes the code from the settings' Language key and hands it to MenuTextsFor.
 */
#include "ui/menutexts.h"

#include <array>

namespace qmh::ui {

namespace {

struct Row {
  std::string_view lang, open, addPhone, quit;
};

constexpr std::array<Row, 12> kRows = {{
    {"pl", "Otwórz Quillmere Home", "Dodaj telefon", "Zakończ"},
    {"en", "Open Quillmere Home", "Add phone", "Quit"},
    {"de", "Quillmere Home öffnen", "Handy hinzufügen", "Beenden"},
    {"es", "Abrir Quillmere Home", "Añadir teléfono", "Salir"},
    {"fr", "Ouvrir Quillmere Home", "Ajouter un téléphone", "Quitter"},
    {"it", "Apri Quillmere Home", "Aggiungi telefono", "Esci"},
    {"pt", "Abrir Quillmere Home", "Adicionar telefone", "Sair"},
    {"ru", "Открыть Quillmere Home", "Добавить телефон", "Выход"},
    {"uk", "Відкрити Quillmere Home", "Додати телефон", "Вийти"},
    {"tr", "Quillmere Home'u aç", "Telefon ekle", "Çıkış"},
    {"ja", "Quillmere Home を開く", "スマホを追加", "終了"},
    {"zh", "打开 Quillmere Home", "添加手机", "退出"},
}};

}  // namespace

MenuTexts MenuTextsFor(std::string_view lang) {
  // Row 1 is English and is kept when no row matches. Matching is exact, so "DE" or "pt-BR" fall
  // back to it.
  const Row* pick = &kRows[1];
  for (const Row& r : kRows) {
    if (r.lang == lang) pick = &r;
  }
  return MenuTexts{std::string(pick->open), std::string(pick->addPhone), std::string(pick->quit)};
}

MenuTexts MenuTextsOf(const platform::Settings& settings) {
  // A missing Language key is treated as "en".
  return MenuTextsFor(settings.Get("Language").value_or("en"));
}

}  // namespace qmh::ui
