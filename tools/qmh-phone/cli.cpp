/*
 * Turns the qmh-phone command line, or one line of its interactive shell, into a Command and runs
 * that command against the saved state. ParseArgs reads the global options up to the first word
 * that is not an option and looks that word up in the verb table. ParseCommand then handles the
 * command's own options and positional words, checking word counts and numbers. Run sends login,
 * pair and status to their own handlers and every other command to RunFiles, which loads the
 * state, chooses a paired computer, dials it and hands the connection to the file commands or the
 * shell. Usage problems come back as a kBad ParsedArgs, while failures at run time are written to
 * the console's error stream.
 */
#include "cli.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "core/json.h"
#include "filecmds.h"
#include "files.h"
#include "login.h"
#include "messages.h"
#include "pairing.h"
#include "proto/proto.h"
#include "proto/qr.h"
#include "state.h"
#include "words.h"

namespace qmh::phone {

namespace {

// Builds a rejected parse carrying the problem kind and the offending word, for the caller to
// report.
ParsedArgs Bad(UsageProblem::Kind kind, std::string detail = "") {
  ParsedArgs p;
  p.kind = ParsedArgs::kBad;
  p.problem = {kind, std::move(detail)};
  return p;
}

// An option word: its name, and its value when written with "=".
struct Option {
  std::string name;
  std::optional<std::string> value;
};
// A word is an option when it starts with '-' and is longer than one character, except "--". One
// or two dashes mean the same, so "-server=x" and "--server=x" both give name server and value x.
// Only the first '=' splits, so "--name=a=b" has the value "a=b".
std::optional<Option> AsOption(const std::string& word) {
  if (word.size() < 2 || word[0] != '-' || word == "--") return std::nullopt;
  Option o{word.substr(word[1] == '-' ? 2 : 1), std::nullopt};
  if (const auto eq = o.name.find('='); eq != std::string::npos) {
    o.value = o.name.substr(eq + 1);
    o.name.resize(eq);
  }
  return o;
}

// An option's value: after "=" or the next word (then consumed).
std::optional<std::string> ValueOf(const Option& o, const std::vector<std::string>& words, std::size_t& i) {
  // An inline value wins even when it is empty. Otherwise the next word is taken and i is moved
  // past it, so "--server x" consumes x, even when x itself begins with '-'.
  if (o.value) return o.value;
  if (i + 1 >= words.size()) return std::nullopt;
  return words[++i];
}

// Each command: its word, how many words it takes and whether --json applies.
struct Verb {
  const char* word;
  Command::Kind kind;
  std::size_t minArgs, maxArgs;
  bool json;
};
// kAny as maxArgs leaves the word count unbounded above, and search is the only verb that uses it.
constexpr std::size_t kAny = static_cast<std::size_t>(-1);
constexpr Verb kVerbs[] = {
    {"login", Command::kLogin, 1, 1, false},    {"pair", Command::kPair, 1, 1, false},
    {"status", Command::kStatus, 0, 0, true},   {"folders", Command::kFolders, 0, 0, true},
    {"ls", Command::kLs, 1, 2, true},           {"get", Command::kGet, 2, 3, true},
    {"put", Command::kPut, 3, 3, true},         {"mv", Command::kMv, 3, 3, true},
    {"rm", Command::kRm, 2, 2, true},           {"search", Command::kSearch, 1, kAny, true},
    {"cats", Command::kCats, 0, 0, true},       {"list", Command::kList, 1, 3, true},
    {"thumb", Command::kThumb, 2, 3, false},    {"shell", Command::kShell, 0, 0, false},
};

const Verb* FindVerb(const std::string& word) {
  for (const auto& v : kVerbs) {
    if (word == v.word) return &v;
  }
  return nullptr;
}

// The fallback to kVerbs[2], status, is reached only for a kind that is missing from the table.
const Verb& VerbOf(Command::Kind k) {
  for (const auto& v : kVerbs) {
    if (v.kind == k) return v;
  }
  return kVerbs[2];
}

// A whole number of 0 or more, as list and thumb take them.
std::optional<int64_t> Count(const std::string& word) {
  // At most 18 digits keeps the value below 10^18, so n * 10 cannot overflow int64_t. Signs,
  // spaces and an empty word are rejected, and "007" gives 7.
  if (word.empty() || word.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The command's words after its name.
ParsedArgs ParseCommand(ParsedArgs p, const std::vector<std::string>& words) {
  Command& c = p.cmd;
  const Verb& verb = VerbOf(c.kind);
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // After "--", every word is positional, so a name beginning with '-' can follow it.
    const auto o = optionsEnded ? std::nullopt : AsOption(words[i]);
    if (!o) {
      if (!optionsEnded && words[i] == "--") {
        optionsEnded = true;
      } else {
        positional.push_back(words[i]);
      }
      continue;
    }
    // -h or --help wins over a wrong word count, because counts are checked only after the loop.
    if (o->name == "h" || o->name == "help") {
      p.kind = ParsedArgs::kHelp;
      return p;
    }
    // --name applies only to login and pair. --json is accepted only without an inline value and
    // only for verbs marked json, so "--json=true" is an unknown option.
    if (o->name == "name" && (c.kind == Command::kLogin || c.kind == Command::kPair)) {
      auto v = ValueOf(*o, words, i);
      if (!v) return Bad(UsageProblem::kMissingValue, o->name);
      c.name = *v;
    } else if (o->name == "json" && verb.json && !o->value) {
      c.json = true;
    } else {
      return Bad(UsageProblem::kUnknownOption, o->name);
    }
  }
  // Only positional words are counted, so options placed between them do not change the count.
  if (positional.size() < verb.minArgs || positional.size() > verb.maxArgs) {
    return Bad(UsageProblem::kArguments, verb.word);
  }
  if (c.kind == Command::kLogin) c.email = positional[0];
  if (c.kind == Command::kPair) c.qr = positional[0];
  // login, pair and status stop here with c.args left empty; shell goes on, but its count of 0
  // leaves nothing to number.
  if (!IsFileCommand(c.kind)) return p;
  if (c.kind == Command::kSearch) {
    // Several words are one query, as the phone's search box takes them.
    std::string q;
    // The words "a" and "b" give the query "a b".
    for (const auto& w : positional) q += (q.empty() ? "" : " ") + w;
    positional = {q};
  }
  std::vector<int64_t*> numbers;
  // numbers lines up with the positional words. For list, the first word is not a number and the
  // second and third are offset and limit; for thumb, only the third is the side. Missing optional
  // words leave the Command's defaults in place.
  if (c.kind == Command::kList) numbers = {nullptr, &c.offset, &c.limit};
  if (c.kind == Command::kThumb) numbers = {nullptr, nullptr, &c.side};
  for (std::size_t i = 0; i < numbers.size() && i < positional.size(); ++i) {
    if (numbers[i] == nullptr) continue;
    auto n = Count(positional[i]);
    if (!n) return Bad(UsageProblem::kBadNumber, positional[i]);
    *numbers[i] = *n;
  }
  c.args = std::move(positional);
  return p;
}

// An empty statePath means no --state option was given. DefaultStatePath may itself be empty,
// which LoadExisting and RunLogin report as no home.
std::string StatePath(const Command& cmd) { return cmd.statePath.empty() ? DefaultStatePath() : cmd.statePath; }

// A line to the person; a failure goes to standard error.
void Tell(std::FILE* f, const std::string& text) { std::fprintf(f, "%s\n", text.c_str()); }
void Complain(const Console& io, const std::string& text) { std::fprintf(io.err, "qmh-phone: %s\n", text.c_str()); }

// The state for a command that needs one; the exit status when there is none to use.
std::optional<int> LoadExisting(const Console& io, const std::string& path, State& out) {
  if (path.empty()) {
    Complain(io, TextsFor(io.lang).noHome);
    return kExitError;
  }
  auto s = Load(path, *io.seal);
  if (s.ok()) {
    out = std::move(*s);
    return std::nullopt;
  }
  Complain(io, s.error().Is(kNoState) ? NoStateText(path, io.lang) : StateErrorText(s.error(), path, false, io.lang));
  return kExitError;
}

std::optional<std::string> AskPassword(const Console& io) {
  auto pw = io.secret(TextsFor(io.lang).password);
  if (!pw.ok()) {
    Complain(io, TextsFor(io.lang).noInput);
    return std::nullopt;
  }
  return std::move(*pw);
}

int RunLogin(const core::Context& ctx, const Command& cmd, const Console& io) {
  const std::string path = StatePath(cmd);
  if (path.empty()) {
    Complain(io, TextsFor(io.lang).noHome);
    return kExitError;
  }
  std::optional<State> prev;
  // A missing state is normal for a first login, but any other load error stops before the
  // password is asked.
  if (auto s = Load(path, *io.seal); s.ok()) {
    prev = std::move(*s);
  } else if (!s.error().Is(kNoState)) {
    Complain(io, StateErrorText(s.error(), path, false, io.lang));
    return kExitError;
  }
  LoginRequest req;
  // The server comes from the --server option first, then from the saved state, then from
  // kDefaultServer.
  req.server = !cmd.server.empty() ? cmd.server : prev ? prev->server : kDefaultServer;
  req.email = cmd.email;
  req.name = cmd.name;
  auto pw = AskPassword(io);
  if (!pw) return kExitError;
  req.password = std::move(*pw);
  // The previous state, when there is one, goes to Login, and only the state Login returns is
  // saved.
  auto r = Login(ctx, req, prev ? &*prev : nullptr);
  if (!r.ok()) {
    Complain(io, LoginErrorText(r.error(), io.lang, req.server));
    return kExitError;
  }
  if (auto err = Save(path, r->state, *io.seal)) {
    Complain(io, StateErrorText(err, path, true, io.lang));
    return kExitError;
  }
  Tell(io.out, LoggedInText(*r, io.lang));
  return kExitOK;
}

int RunPair(const core::Context& ctx, const Command& cmd, const Console& io) {
  // The QR text is checked before the state is loaded or a password is asked, so a bad code fails
  // without a prompt.
  auto qr = proto::ParseQR(cmd.qr);
  if (!qr.ok()) {
    Complain(io, BadQRText(qr.error(), io.lang));
    return kExitError;
  }
  const std::string path = StatePath(cmd);
  State state;
  if (auto status = LoadExisting(io, path, state)) return *status;
  auto pw = AskPassword(io);
  if (!pw) return kExitError;

  PairOptions opt;
  opt.server = cmd.server;
  opt.name = cmd.name;
  const Texts& t = TextsFor(io.lang);
  const std::string oldName = state.name;
  // Progress stages go to standard error, leaving standard output for the final result only.
  PairResult r = Pair(ctx, state, *qr, *pw, opt, [&](PairStage s) {
    if (s == PairStage::kClaimed) Tell(io.err, t.claimed);
    if (s == PairStage::kConfirmed) Tell(io.err, t.confirmed);
  });
  const std::string server = opt.server.empty() ? state.server : opt.server;
  const bool paired = r.outcome == PairOutcome::kPaired;
  // The state is saved after a pairing, and also when Pair changed the device name even though
  // pairing did not succeed.
  if (paired || state.name != oldName) {
    if (auto err = Save(path, state, *io.seal)) {
      // When saving fails after a pairing, the pairing result is still shown on standard error,
      // followed by the save error and an error exit.
      if (paired) Tell(io.err, PairText(r, io.lang, server, qr->Origin));
      Complain(io, StateErrorText(err, path, true, io.lang));
      return kExitError;
    }
  }
  if (paired) {
    Tell(io.out, PairText(r, io.lang, server, qr->Origin));
  } else {
    Complain(io, PairText(r, io.lang, server, qr->Origin));
  }
  return ExitCode(r.outcome);
}

// One object per pairing, with IDs as strings, public keys in base64 and the pairing time
// formatted.
core::Json StatusJson(const State& s) {
  core::Json pairings = core::Json::array();
  for (const auto& p : s.pairings) {
    pairings.push_back(core::Json{{"computer_id", p.computerID.String()},
                                  {"computer_name", p.computerName},
                                  {"link_id", p.linkID.String()},
                                  {"sign_pub", proto::B64(p.computerSignPub)},
                                  {"dh_pub", proto::B64(p.computerDHPub)},
                                  {"paired_at", p.pairedAt.Format()}});
  }
  return core::Json{{"server", s.server},
                    {"email", s.email},
                    {"device_id", s.deviceID.String()},
                    {"name", s.name},
                    {"pairings", pairings}};
}

int RunStatus(const Command& cmd, const Console& io) {
  State state;
  if (auto status = LoadExisting(io, StatePath(cmd), state)) return *status;
  if (cmd.json) {
    Tell(io.out, core::DumpJsonIndented(StatusJson(state)));
  } else {
    std::fputs(StatusText(state, io.lang).c_str(), io.out);
  }
  return kExitOK;
}

int RunFiles(const core::Context& ctx, const Command& cmd, const Console& io) {
  State state;
  if (auto status = LoadExisting(io, StatePath(cmd), state)) return *status;
  auto computer = ChoosePairing(state, cmd.computer);
  if (!computer.ok()) {
    Complain(io, ChooseErrorText(computer.error(), io.lang));
    return kExitError;
  }
  DialOptions opt;
  opt.server = cmd.server;
  opt.bind = cmd.bind;
  opt.stun = cmd.stun;
  opt.relayOnly = cmd.relayOnly;
  // conn starts as an error so it holds a value in every branch; when io.dial is set, it replaces
  // the real Dial.
  core::Result<std::unique_ptr<fileproto::Transport>> conn = core::Error::New("");
  if (io.dial) {
    conn = io.dial(ctx, state, *computer, opt);
  } else if (auto c = Dial(ctx, state, *computer, opt); c.ok()) {
    conn = std::unique_ptr<fileproto::Transport>(std::move(*c));
  } else {
    conn = c.error();
  }
  if (!conn.ok()) {
    // A failed dial exits with kExitConnect rather than kExitError, naming the server used and the
    // computer chosen.
    Complain(io, DialErrorText(conn.error(), io.lang, opt.server.empty() ? state.server : opt.server,
                               computer->computerName));
    return kExitConnect;
  }
  Files files(**conn);
  // The connection is closed after the command or shell returns; the close result is ignored and
  // the command's own status is returned.
  const int status = cmd.kind == Command::kShell ? RunShell(files, io) : RunFileCommand(files, cmd, io);
  (void)(*conn)->Close();
  return status;
}

}  // namespace

bool IsFileCommand(Command::Kind k) {
  // Every verb except login, pair and status needs a paired computer and a connection, and shell
  // is one of them.
  return k != Command::kLogin && k != Command::kPair && k != Command::kStatus;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const auto o = AsOption(args[i]);
    if (!o) {
      // "--" ends the global options and is skipped, so the word after it is taken as the command.
      if (args[i] == "--") ++i;
      break;
    }
    if (o->name == "h" || o->name == "help") {
      p.kind = ParsedArgs::kHelp;
      return p;
    }
    if (o->name == "relay-only") {
      // A switch, in Go's forms: -relay-only, -relay-only=true, -relay-only=false.
      if (o->value && *o->value != "true" && *o->value != "false") return Bad(UsageProblem::kUnknownOption, o->name);
      // A bare -relay-only means true; any value other than true or false is rejected above.
      p.cmd.relayOnly = !o->value || *o->value == "true";
      continue;
    }
    std::string* into = nullptr;
    if (o->name == "server") into = &p.cmd.server;
    if (o->name == "state") into = &p.cmd.statePath;
    if (o->name == "computer") into = &p.cmd.computer;
    if (o->name == "stun") into = &p.cmd.stun;
    // --bind may be repeated, each value being appended to the list, while the other options
    // overwrite the value given before.
    if (into == nullptr && o->name != "bind") return Bad(UsageProblem::kUnknownOption, o->name);
    auto v = ValueOf(*o, args, i);
    if (!v) return Bad(UsageProblem::kMissingValue, o->name);
    // An empty value such as "--server=" is rejected for every option here.
    if (v->empty()) return Bad(UsageProblem::kEmptyValue, o->name);
    if (into != nullptr) {
      *into = std::move(*v);
    } else {
      p.cmd.bind.push_back(std::move(*v));
    }
  }
  if (i >= args.size()) return Bad(UsageProblem::kNoCommand);
  const std::string& word = args[i];
  if (word == "help") {
    p.kind = ParsedArgs::kHelp;
    return p;
  }
  const Verb* verb = FindVerb(word);
  if (verb == nullptr) return Bad(UsageProblem::kUnknownCommand, word);
  p.cmd.kind = verb->kind;
  return ParseCommand(std::move(p), {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()});
}

ParsedArgs ParseShellLine(const std::string& line) {
  auto words = SplitWords(line);
  if (!words.ok()) return Bad(UsageProblem::kBadWords, words.error().text());
  if (words->empty()) return Bad(UsageProblem::kNoCommand);
  const std::string& word = (*words)[0];
  ParsedArgs p;
  if (word == "help") {
    p.kind = ParsedArgs::kHelp;
    return p;
  }
  const Verb* verb = FindVerb(word);
  if (verb == nullptr) return Bad(UsageProblem::kUnknownCommand, word);
  // Inside the shell only file commands run, so login, pair, status and a nested shell are all
  // refused.
  if (!IsFileCommand(verb->kind) || verb->kind == Command::kShell) return Bad(UsageProblem::kNotInShell, word);
  p.cmd.kind = verb->kind;
  return ParseCommand(std::move(p), {words->begin() + 1, words->end()});
}

int Run(const core::Context& ctx, const Command& cmd, const Console& io) {
  switch (cmd.kind) {
    case Command::kLogin: {
      // Each request has its own 20-second limit; this bounds the whole login.
      auto [lctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::minutes(2));
      const int status = RunLogin(lctx, cmd, io);
      cancel();
      return status;
    }
    case Command::kPair:
      return RunPair(ctx, cmd, io);
    case Command::kStatus:
      return RunStatus(cmd, io);
    default:
      break;
  }
  // Every kind not handled above, shell included, goes to RunFiles.
  return RunFiles(ctx, cmd, io);
}

}  // namespace qmh::phone
