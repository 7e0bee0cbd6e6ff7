/*
 * Checks Settings::Parse through a table of rows, each with one text, one key and the expected
 * value. It then checks LoadFile and Load against real files and the QMH_SETTINGS variable. A
 * missing file or key shows as nullopt rather than as an error.
 */
#include "platform/settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

struct ParseCase {
  const char* name;
  std::string_view text;
  std::string_view key;
  // nullopt when the key must be absent.
  std::optional<std::string> want;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, Value) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(Settings::Parse(c.text).Get(c.key), c.want) << c.text;
}

// Row names become test names; the rows cover trimming, CRLF, comments, '#' or '=' inside values,
// override order, case sensitivity, empty keys and empty input.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsParse,
    ::testing::Values(
        ParseCase{"Plain", "Language=pl\n", "Language", "pl"},
        ParseCase{"BlanksTrimmed", "  Language \t=  pl  \n", "Language", "pl"},
        ParseCase{"NoTrailingNewline", "Language=pl", "Language", "pl"},
        ParseCase{"CrLf", "Language=pl\r\nStunServer=h:1\r\n", "Language", "pl"},
        ParseCase{"Comment", "#Language=pl\n", "Language", std::nullopt},
        ParseCase{"IndentedComment", "   \t# Language=pl\n", "Language", std::nullopt},
        ParseCase{"HashInsideValue", "Language=p#l\n", "Language", "p#l"},
        ParseCase{"NoEquals", "Language\n", "Language", std::nullopt},
        ParseCase{"LineWithoutEqualsSkipped", "junk line\nLanguage=en\n", "Language", "en"},
        ParseCase{"LaterWins", "Language=pl\nLanguage=en\n", "Language", "en"},
        ParseCase{"EmptyValue", "Language=\n", "Language", ""},
        ParseCase{"EqualsInValue", "Key=a=b\n", "Key", "a=b"},
        ParseCase{"PortKept", "StunServer = stun.example:19302\n", "StunServer", "stun.example:19302"},
        ParseCase{"CaseSensitive", "language=pl\n", "Language", std::nullopt},
        ParseCase{"EmptyKeyIgnored", "=x\n", "", std::nullopt},
        ParseCase{"BlankLines", "\n\n  \nLanguage=pl\n\n", "Language", "pl"},
        ParseCase{"OtherKeyAbsent", "Language=pl\n", "StunServer", std::nullopt},
        ParseCase{"Empty", "", "Language", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Settings, LoadFileAndEnvironment) {
  testing::TempDir dir;
  const std::string path = dir / "settings";
  // The leading comment line shows LoadFile hands the whole text to Parse.
  std::ofstream(path) << "# installed\nLanguage=de\n";

  EXPECT_EQ(Settings::LoadFile(path).Get("Language"), "de");
  // A missing file yields empty settings, not a failure.
  EXPECT_EQ(Settings::LoadFile(dir / "missing").Get("Language"), std::nullopt);

  testing::EnvGuard env;
  env.Set("QMH_SETTINGS", path);
  EXPECT_EQ(Settings::Load().Get("Language"), "de");
  // A variable naming a missing file does not fall back to the default path; Load gives empty
  // settings.
  env.Set("QMH_SETTINGS", dir / "missing");
  EXPECT_EQ(Settings::Load().Get("Language"), std::nullopt);
}

TEST(Settings, DefaultPath) { EXPECT_EQ(Settings::DefaultPath(), "/etc/quillmere-home/settings"); }

}  // namespace
}  // namespace qmh::platform
