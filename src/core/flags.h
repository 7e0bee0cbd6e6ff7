// Command lines in the Go flag package's syntax, shared by the programs: "-name value",
// "-name=value", also with two dashes; a boolean option stands alone or takes "=value".
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::core {

enum class FlagKind { kValue, kBool };

struct FlagsOutcome {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  std::string message;  // for kBad: what was wrong, in the Go flag package's words
  std::size_t next = 0; // index of the first argument after the options
};

// The kind of a defined option, or nullopt for an unknown name.
using FlagLookup = std::function<std::optional<FlagKind>(std::string_view name)>;
// Stores one value; a non-empty result is the reason the value is refused. Boolean
// options receive "true" or "false".
using FlagSetter = std::function<std::string(std::string_view name, std::string_view value)>;

// "-h" and "-help" ask for help unless the program defines them.
FlagsOutcome ParseFlags(const std::vector<std::string>& args, const FlagLookup& lookup, const FlagSetter& set);

}  // namespace qmh::core
