/*
 * Maps the agent's three string options (data, pipe, server) onto fields of Options through one
 * table of member pointers. The same table feeds both the usage text and the parser: ParseOptions
 * hands the generic core::ParseFlags two callbacks that look each name up in the table, one to
 * accept it as a value flag and one to store the value. DefaultServer and SplitList turn
 * settings-file values into the defaults and lists the program uses.
 */
#include "options.h"

#include <fmt/format.h>

#include <optional>

#include "core/flags.h"

namespace qmh::agentcmd {

namespace {

// field is a pointer to a std::string member of Options, so one entry can both read a default and
// store a parsed value.
struct Flag {
  const char* name;
  std::string Options::*field;
  const char* help;
};

const Flag kFlags[] = {
    {"data", &Options::data, "katalog danych (domyślnie $STATE_DIRECTORY albo /var/lib/quillmere-home)"},
    {"pipe", &Options::pipe, "ścieżka gniazda usługi"},
    {"server", &Options::server, "adres serwera"},
};

const Flag* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Only '"' and '\\' get a backslash before them, then the whole text is put in double quotes: a\b
// becomes "a\\b".
std::string goQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string UsageText(const Options& defaults) {
  std::string out = "Usage of qmh-agent:\n";
  for (const auto& f : kFlags) {
    out += fmt::format("  -{} string\n    \t{}", f.name, f.help);
    const std::string& def = defaults.*(f.field);
    // An empty default prints nothing, and data never shows one even when it is set.
    if (!def.empty() && std::string_view(f.name) != "data") out += " (default " + goQuote(def) + ")";
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, Options defaults) {
  ParseOutcome out;
  out.opt = std::move(defaults);
  const auto r = core::ParseFlags(
      args,
      [](std::string_view name) -> std::optional<core::FlagKind> {
        // Any name missing from kFlags gets nullopt; every name in the table takes a value.
        if (findFlag(name) == nullptr) return std::nullopt;
        return core::FlagKind::kValue;
      },
      [&out](std::string_view name, std::string_view value) -> std::string {
        // findFlag is dereferenced without a null check; the callback above answered nullopt for
        // every name not in kFlags.
        out.opt.*(findFlag(name)->field) = std::string(value);
        return "";
      });
  // For kHelp and kBad, out.opt still holds the defaults plus whatever values were stored before
  // parsing stopped.
  if (r.kind == core::FlagsOutcome::kHelp) out.kind = ParseOutcome::kHelp;
  if (r.kind == core::FlagsOutcome::kBad) {
    out.kind = ParseOutcome::kBad;
    out.message = r.message;
  }
  return out;
}

std::string DefaultServer(const std::optional<std::string>& setting, const std::string& builtIn) {
  // An empty setting counts as none, so "" falls back to builtIn.
  return setting && !setting->empty() ? *setting : builtIn;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The extra ',' flushes the last word. Runs of separators yield no empty words: " a,,b\t" gives
  // {"a", "b"}.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

}  // namespace qmh::agentcmd
