/*
 * Parses a Go-flag-style argument list left to right. The caller's lookup gives each option's
 * kind, and the caller's setter stores each value. The first refusal stops parsing with a kBad
 * outcome. On kRun the returned index points past the last consumed option, so positional
 * arguments start there.
 */
#include "core/flags.h"

namespace qmh::core {

namespace {

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

FlagsOutcome Bad(std::string message, std::size_t at) { return {FlagsOutcome::kBad, std::move(message), at}; }

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args, const FlagLookup& lookup, const FlagSetter& set) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an argument without a leading dash ends the options unconsumed, e.g. ["-",
    // "-on"] gives next 0.
    if (a.size() < 2 || a[0] != '-') break;
    const std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the options and is consumed
      break;
    }
    std::string name = a.substr(dashes);
    // Three dashes, as in "---name", or an empty name before "=", as in "-=x", are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Bad("bad flag syntax: " + a, i);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const std::optional<FlagKind> kind = lookup(name);
    if (!kind) {
      // Help is recognised only after lookup fails, so a program that defines "h" gets its own
      // option instead.
      if (name == "h" || name == "help") return {FlagsOutcome::kHelp, "", i};
      return Bad("flag provided but not defined: -" + name, i);
    }
    if (*kind == FlagKind::kBool) {
      // A bare boolean means true and never consumes the next argument.
      const std::optional<bool> b = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!b) return Bad("invalid boolean value \"" + *value + "\" for -" + name + ": parse error", i);
      // The setter always receives a canonical spelling, so "T" arrives as "true".
      value = *b ? "true" : "false";
    } else if (!value) {
      if (i + 1 >= args.size()) return Bad("flag needs an argument: -" + name, i);
      // The next argument is taken even if it starts with a dash, e.g. "-name -on" sets name to
      // "-on".
      value = args[++i];
    }
    if (std::string why = set(name, *value); !why.empty()) {
      return Bad("invalid value \"" + *value + "\" for flag -" + name + ": " + why, i);
    }
  }
  return {FlagsOutcome::kRun, "", i};
}

}  // namespace qmh::core
