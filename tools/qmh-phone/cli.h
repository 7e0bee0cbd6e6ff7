// The qmh-phone command line: its parsing, and the three commands run against the state
// file, the service and the terminal the caller hands in.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/protector.h"

namespace qmh::phone {

// The service a first login talks to without -server (the agent's default too).
inline constexpr const char* kDefaultServer = "https://api.quillmerehome.com";

struct Command {
  enum Kind { kLogin, kPair, kStatus } kind = kStatus;
  std::string server;     // -server; empty: the state's
  std::string statePath;  // -state; empty: DefaultStatePath()
  std::string email;      // login
  std::string qr;         // pair
  std::string name;       // login, pair: --name
  bool json = false;      // status: --json
};

// What was wrong with a command line, told in the user's language by UsageProblemText.
struct UsageProblem {
  enum Kind {
    kNoCommand,
    kUnknownCommand,  // detail: the word
    kUnknownOption,   // detail: the option's name
    kMissingValue,    // detail: the option's name
    kEmptyValue,      // detail: the option's name
    kArguments,       // detail: the command, given the wrong number of words
  } kind = kNoCommand;
  std::string detail;
};

struct ParsedArgs {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  Command cmd;
  UsageProblem problem;  // kBad
};

// The arguments after the program name: the global options up to the command, then
// the command's words, whose own options (--name, --json) may stand anywhere after it.
// Options take the Go forms "-name value", "-name=value", also with two dashes; "--"
// ends them.
ParsedArgs ParseArgs(const std::vector<std::string>& args);

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Reads a password (the prompt is shown only on a terminal).
  std::function<core::Result<std::string>(const std::string& prompt)> secret;
  std::string lang;  // "pl" or anything else for English
  platform::Protector* seal = nullptr;
};

// Runs one command; the exit status.
int Run(const core::Context& ctx, const Command& cmd, const Console& io);

}  // namespace qmh::phone
