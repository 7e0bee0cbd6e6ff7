// Command line of qmh-agent: "-name value", "-name=value", also with two dashes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qmh::agentcmd {

struct Options {
  std::string data;
  std::string server;
  std::string pipe;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  Options opt;
  std::string message;  // for kBad: what was wrong (the usage text follows it)
};

// Parses the arguments after the program name. Parsing stops at the first argument
// that is not an option, or after "--".
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options defaults);

// The cloud service's address when the command line names none: `Server=` of the
// settings file when it has a value, else the built-in address.
std::string DefaultServer(const std::optional<std::string>& setting, const std::string& builtIn);

// The words of a settings value listing several items, split at commas and blanks.
std::vector<std::string> SplitList(const std::string& text);

// The usage text, as printed to standard error on a bad option.
std::string UsageText(const Options& defaults);

}  // namespace qmh::agentcmd
