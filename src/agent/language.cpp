/*
 * Picks the interface language by exact match against a fixed list of twelve codes, by reducing a
 * locale to its leading language part in lower case, and by falling back from the setting to the
 * locale and then to "en".
 */
#include "agent/language.h"

#include <array>

namespace qmh::agent {

bool SupportedLanguage(std::string_view code) {
  static constexpr std::array<std::string_view, 12> kLangs = {"en", "pl", "de", "es", "fr", "it",
                                                              "pt", "ru", "uk", "tr", "ja", "zh"};
  for (auto l : kLangs) {
    if (l == code) return true;
  }
  return false;
}

std::string LanguageOfLocale(std::string_view locale) {
  std::size_t cut = locale.find_first_of("-_");
  // The cut > 0 test means a separator in the first position does not cut, so "_pl" stays whole
  // and later fails the list check.
  if (cut != std::string_view::npos && cut > 0) locale = locale.substr(0, cut);
  std::string out(locale);
  for (char& ch : out) {
    // Only ASCII capitals are lowered, so "PT_br" becomes "pt".
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string ChooseLanguage(const std::optional<std::string>& setting, std::string_view locale) {
  if (setting && SupportedLanguage(*setting)) return *setting;
  std::string os = LanguageOfLocale(locale);
  if (SupportedLanguage(os)) return os;
  return "en";
}

}  // namespace qmh::agent
