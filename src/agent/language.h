// The interface language chosen at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmh::agent {

// One of the twelve interface languages (exact, case-sensitive match).
bool SupportedLanguage(std::string_view code);

// The language part of a locale name: cut before the first "-" or "_" standing after
// the first character, lower-cased ("pl_PL" → "pl", "zh-Hans-CN" → "zh").
std::string LanguageOfLocale(std::string_view locale);

// The settings file's "Language" when supported, else the locale's language when
// supported, else "en".
std::string ChooseLanguage(const std::optional<std::string>& setting, std::string_view locale);

}  // namespace qmh::agent
