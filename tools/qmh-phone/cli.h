// The qmh-phone command line: its parsing, and the commands run against the state file,
// the service, a paired computer and the terminal the caller hands in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dial.h"
#include "fileproto/transport.h"
#include "platform/protector.h"
#include "state.h"

namespace qmh::phone {

// The service a first login talks to without -server (the agent's default too).
inline constexpr const char* kDefaultServer = "https://api.quillmerehome.com";

struct Command {
  enum Kind {
    kLogin,
    kPair,
    kStatus,
    // The file commands, each over a connection to a paired computer.
    kFolders,
    kLs,
    kGet,
    kPut,
    kMv,
    kRm,
    kSearch,
    kCats,
    kList,
    kThumb,
    kShell,
  } kind = kStatus;
  std::string server;     // -server; empty: the state's
  std::string statePath;  // -state; empty: DefaultStatePath()
  std::string email;      // login
  std::string qr;         // pair
  std::string name;       // login, pair: --name
  bool json = false;      // status and the file commands but thumb and shell: --json

  // Reaching the computer (global options).
  std::string computer;           // -computer NAME|ID; empty: the only paired one
  std::vector<std::string> bind;  // -bind ADDR, repeatable
  std::string stun;               // -stun HOST:PORT
  bool relayOnly = false;         // -relay-only
  // A file command's words after its name; the numbers of list and thumb parsed.
  std::vector<std::string> args;
  int64_t offset = 0;  // list
  int64_t limit = 0;   // list
  int64_t side = 0;    // thumb
};

// The commands that talk to a computer.
bool IsFileCommand(Command::Kind k);

// What was wrong with a command line, told in the user's language by UsageProblemText.
struct UsageProblem {
  enum Kind {
    kNoCommand,
    kUnknownCommand,  // detail: the word
    kUnknownOption,   // detail: the option's name
    kMissingValue,    // detail: the option's name
    kEmptyValue,      // detail: the option's name
    kArguments,       // detail: the command, given the wrong number of words
    kBadNumber,       // detail: the word that should be a whole number of 0 or more
    kNotInShell,      // detail: the command, which the shell does not run
    kBadWords,        // detail: why the line could not be split into words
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
// One line of `shell`: a file command with its words and options, no global options.
ParsedArgs ParseShellLine(const std::string& line);

// Opens the connection a file command runs over; Dial in the program.
using DialFn = std::function<core::Result<std::unique_ptr<fileproto::Transport>>(
    const core::Context&, const State&, const Pairing&, const DialOptions&)>;

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Reads a password (the prompt is shown only on a terminal).
  std::function<core::Result<std::string>(const std::string& prompt)> secret;
  std::string lang;  // "pl" or anything else for English
  platform::Protector* seal = nullptr;
  std::FILE* in = stdin;  // shell: the commands
  bool progress = false;  // get, put: a progress line on `err` (a terminal)
  DialFn dial;            // empty: Dial
};

// Runs one command; the exit status.
int Run(const core::Context& ctx, const Command& cmd, const Console& io);

}  // namespace qmh::phone
