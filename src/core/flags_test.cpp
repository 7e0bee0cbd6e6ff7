/*
 * Runs ParseFlags over a table of command lines against a small option set. The setter records
 * what it accepted, so each case can check the outcome kind, the message and the stored values.
 * Successful runs also check where the options ended.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <map>

namespace qmh::core {
namespace {

// One value option "name", one boolean "on", and "num" that refuses anything but digits.
struct Parsed {
  FlagsOutcome out;
  // Values the setter accepted, keyed by option name; a refused value is not stored.
  std::map<std::string, std::string> set;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  const FlagLookup lookup = [](std::string_view n) -> std::optional<FlagKind> {
    if (n == "name" || n == "num") return FlagKind::kValue;
    if (n == "on") return FlagKind::kBool;
    return std::nullopt;
  };
  // The setter captures p by reference so it can record into the result returned below.
  const FlagSetter set = [&p](std::string_view n, std::string_view v) -> std::string {
    if (n == "num" && v.find_first_not_of("0123456789") != std::string_view::npos) return "not a number";
    p.set[std::string(n)] = std::string(v);
    return "";
  };
  p.out = ParseFlags(args, lookup, set);
  return p;
}

TEST(Flags, Forms) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> args;
    FlagsOutcome::Kind kind;
    M set;
    std::size_t next;
    std::string msg;
  };
  // "-on x -name b" stops at x with next 1, because a boolean takes no separate value. "--" is
  // consumed, so next is 1 and "-bogus" is never read. "-on -help -bogus" reaches help before the
  // unknown flag, with on already set.
  const Case cases[] = {
      {{}, FlagsOutcome::kRun, {}, 0, ""},
      {{"-name", "a", "--num=7"}, FlagsOutcome::kRun, {{"name", "a"}, {"num", "7"}}, 3, ""},
      {{"-name="}, FlagsOutcome::kRun, {{"name", ""}}, 1, ""},
      // A boolean never takes the next argument: "x" ends the options.
      {{"-on", "x", "-name", "b"}, FlagsOutcome::kRun, {{"on", "true"}}, 1, ""},
      {{"-on=false"}, FlagsOutcome::kRun, {{"on", "false"}}, 1, ""},
      {{"--on=T"}, FlagsOutcome::kRun, {{"on", "true"}}, 1, ""},
      {{"-name", "-on"}, FlagsOutcome::kRun, {{"name", "-on"}}, 2, ""},
      {{"--", "-bogus"}, FlagsOutcome::kRun, {}, 1, ""},
      {{"-", "-on"}, FlagsOutcome::kRun, {}, 0, ""},
      {{"-on=maybe"}, FlagsOutcome::kBad, {}, 0, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"-num", "x1"}, FlagsOutcome::kBad, {}, 1, "invalid value \"x1\" for flag -num: not a number"},
      {{"-bogus"}, FlagsOutcome::kBad, {}, 0, "flag provided but not defined: -bogus"},
      {{"-name"}, FlagsOutcome::kBad, {}, 0, "flag needs an argument: -name"},
      {{"---name", "x"}, FlagsOutcome::kBad, {}, 0, "bad flag syntax: ---name"},
      {{"-=x"}, FlagsOutcome::kBad, {}, 0, "bad flag syntax: -=x"},
      {{"-on", "-help", "-bogus"}, FlagsOutcome::kHelp, {{"on", "true"}}, 1, ""},
      {{"--h"}, FlagsOutcome::kHelp, {}, 0, ""},
  };
  for (const auto& c : cases) {
    // Cases carry no names, so the first argument labels any failure.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    auto got = ParseArgs(c.args);
    EXPECT_EQ(got.out.kind, c.kind) << label;
    EXPECT_EQ(got.out.message, c.msg) << label;
    EXPECT_EQ(got.set, c.set) << label;
    // For kBad and kHelp, next is the index where parsing stopped, so it is compared only for
    // kRun.
    if (c.kind == FlagsOutcome::kRun) {
      EXPECT_EQ(got.out.next, c.next) << label;
    }
  }
}

}  // namespace
}  // namespace qmh::core
