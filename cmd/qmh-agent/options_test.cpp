/*
 * Table-driven tests of the agent's command line. Each case feeds ParseOptions the same defaults
 * and checks the outcome kind. Values are compared only for kRun, and the error text only for
 * kBad. Further tests check the usage text, the server choice between settings and command line,
 * and the splitting of list settings.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace qmh::agentcmd {
namespace {

// Covers one and two dashes, "=" and separate values, and an explicit empty value. It also checks
// that parsing stops at a bare word or "--", and the error text for unknown flags, a missing value
// and three dashes.
TEST(Options, Forms) {
  const Options defs{"", "https://srv.example", "/run/x.sock"};
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    Options want;
    std::string msg;
  };
  const Case cases[] = {
      {{}, ParseOutcome::kRun, defs, ""},
      {{"-data", "/d", "-pipe=/p"}, ParseOutcome::kRun, {"/d", "https://srv.example", "/p"}, ""},
      {{"--server", "http://127.0.0.1:1", "--data=/e"}, ParseOutcome::kRun, {"/e", "http://127.0.0.1:1", "/run/x.sock"}, ""},
      {{"-data="}, ParseOutcome::kRun, {"", "https://srv.example", "/run/x.sock"}, ""},
      {{"-data", "/d", "rest", "-bogus"}, ParseOutcome::kRun, {"/d", "https://srv.example", "/run/x.sock"}, ""},
      {{"--", "-bogus"}, ParseOutcome::kRun, defs, ""},
      {{"-bogus"}, ParseOutcome::kBad, {}, "flag provided but not defined: -bogus"},
      {{"--pdf-text"}, ParseOutcome::kBad, {}, "flag provided but not defined: -pdf-text"},
      {{"-data"}, ParseOutcome::kBad, {}, "flag needs an argument: -data"},
      {{"---data", "x"}, ParseOutcome::kBad, {}, "bad flag syntax: ---data"},
      {{"-help"}, ParseOutcome::kHelp, {}, ""},
      {{"-h"}, ParseOutcome::kHelp, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseOptions(c.args, defs);
    // The first argument is printed on failure to tell cases apart; an empty args list prints
    // nothing.
    ASSERT_EQ(got.kind, c.kind) << (c.args.empty() ? "" : c.args[0]);
    if (c.kind == ParseOutcome::kRun) {
      EXPECT_EQ(got.opt.data, c.want.data);
      EXPECT_EQ(got.opt.server, c.want.server);
      EXPECT_EQ(got.opt.pipe, c.want.pipe);
    }
    if (c.kind == ParseOutcome::kBad) {
      EXPECT_EQ(got.message, c.msg);
    }
  }
}

TEST(Options, UsageNamesEveryOption) {
  std::string u = UsageText({"", "https://srv.example", "/run/x.sock"});
  // rfind at position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(u.rfind("Usage of qmh-agent:\n", 0), 0u);
  for (const char* s : {"-data string", "-pipe string", "-server string", "adres serwera",
                        "(default \"https://srv.example\")"}) {
    EXPECT_NE(u.find(s), std::string::npos) << s;
  }
}

// DefaultServer builds the default, and the command line still replaces it. A null or empty
// setting gives the built-in address.
TEST(Options, ServerFromTheSettingsUnlessTheCommandLineNamesOne) {
  const struct {
    std::optional<std::string> setting;
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {std::nullopt, {}, "https://built.in"},
      {"", {}, "https://built.in"},
      {"https://cloud.home.example", {}, "https://cloud.home.example"},
      {"https://cloud.home.example", {"-server", "http://127.0.0.1:9"}, "http://127.0.0.1:9"},
      {std::nullopt, {"-server=http://127.0.0.1:9"}, "http://127.0.0.1:9"},
  };
  for (const auto& r : rows) {
    const Options defs{"", DefaultServer(r.setting, "https://built.in"), "/run/x.sock"};
    auto got = ParseOptions(r.args, defs);
    ASSERT_EQ(got.kind, ParseOutcome::kRun);
    EXPECT_EQ(got.opt.server, r.want) << r.setting.value_or("(none)");
  }
}

TEST(SplitList, CommasAndBlanks) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } rows[] = {
      {"", {}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"127.0.0.1, ::1", {"127.0.0.1", "::1"}},
      {" 10.0.0.2,,10.0.0.3\t", {"10.0.0.2", "10.0.0.3"}},
  };
  for (const auto& r : rows) EXPECT_EQ(SplitList(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace qmh::agentcmd
