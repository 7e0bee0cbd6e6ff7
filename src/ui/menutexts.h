// The tray menu's three texts in the language of the settings file. They are read once
// at start: a language chosen later in the window shows in the menu after a restart.
#pragma once

#include <string>
#include <string_view>

#include "platform/settings.h"

namespace qmh::ui {

struct MenuTexts {
  std::string open, addPhone, quit;
  friend bool operator==(const MenuTexts&, const MenuTexts&) = default;
};

// The texts for a language code; English for a code without texts.
MenuTexts MenuTextsFor(std::string_view lang);
// The texts for `Language=` of the settings; English when it is missing.
MenuTexts MenuTextsOf(const platform::Settings& settings);

}  // namespace qmh::ui
