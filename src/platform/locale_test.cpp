/*
 * Table-driven test of UserLocaleName. Each row sets or clears LC_ALL, LC_MESSAGES and LANG under
 * an EnvGuard and states the expected name, covering precedence, empty values, cut encodings and
 * modifiers, and names that count as none.
 */
#include "platform/locale.h"

#include <optional>

#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

struct LocaleCase {
  const char* name;
  // nullopt leaves the variable unset; "" sets it empty, which UserLocaleName skips.
  std::optional<std::string> lcAll, lcMessages, lang;
  std::string want;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class UserLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(UserLocale, Name) {
  const LocaleCase& c = GetParam();
  // Every row sets all three variables, so none of the runner's own values leak into the result.
  testing::EnvGuard env;
  env.Set("LC_ALL", c.lcAll);
  env.Set("LC_MESSAGES", c.lcMessages);
  env.Set("LANG", c.lang);
  EXPECT_EQ(UserLocaleName(), c.want);
}

const std::nullopt_t none = std::nullopt;

// The lambda turns each row's name into the test-name suffix, so names must be unique. "C.UTF-8"
// is cut to "C" first and then counts as none.
INSTANTIATE_TEST_SUITE_P(
    Table, UserLocale,
    ::testing::Values(
        LocaleCase{"LangOnly", none, none, "pl_PL.UTF-8", "pl_PL"},
        LocaleCase{"LcAllFirst", "de_DE.UTF-8", "fr_FR.UTF-8", "pl_PL.UTF-8", "de_DE"},
        LocaleCase{"MessagesBeforeLang", none, "fr_FR", "pl_PL.UTF-8", "fr_FR"},
        LocaleCase{"EmptyIsSkipped", "", "", "en_GB.UTF-8", "en_GB"},
        LocaleCase{"ModifierCut", none, none, "de_DE@euro", "de_DE"},
        LocaleCase{"EncodingAndModifierCut", none, none, "sr_RS.UTF-8@latin", "sr_RS"},
        LocaleCase{"LanguageOnly", none, none, "pl", "pl"},
        LocaleCase{"C", none, none, "C", ""},
        LocaleCase{"CUtf8", none, none, "C.UTF-8", ""},
        LocaleCase{"Posix", "POSIX", none, "pl_PL.UTF-8", ""},
        LocaleCase{"NothingSet", none, none, none, ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qmh::platform
