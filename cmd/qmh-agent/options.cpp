#include "options.h"

#include <fmt/format.h>

#include <optional>

namespace qmh::agentcmd {

namespace {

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
    if (!def.empty() && std::string_view(f.name) != "data") out += " (default " + goQuote(def) + ")";
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, Options defaults) {
  ParseOutcome out;
  out.opt = std::move(defaults);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kBad, out.opt, "bad flag syntax: " + a};
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return {ParseOutcome::kHelp, out.opt, ""};
    const Flag* f = findFlag(name);
    if (f == nullptr) return {ParseOutcome::kBad, out.opt, "flag provided but not defined: -" + name};
    if (!value) {
      if (i + 1 >= args.size()) return {ParseOutcome::kBad, out.opt, "flag needs an argument: -" + name};
      value = args[++i];
    }
    out.opt.*(f->field) = *value;
  }
  return out;
}

}  // namespace qmh::agentcmd
